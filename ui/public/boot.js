// Runs before the body: the first frame already has the scheme the window was started with.
(function () {
  var scheme = new URLSearchParams(location.search).get('scheme');
  document.documentElement.dataset.theme = scheme === 'dark' ? 'dark' : 'light';
})();
