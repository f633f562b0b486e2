// Tarv's page: talks to the application only through window.tarv.api.<method>(...) (each call a promise of
// the JSON answer) and the callbacks the application calls (window.reactCallbacks, window.tarv* functions).
// Everything that comes from outside (titles, paths, errors, file data) is inserted as text, never as HTML.
(function () {
  'use strict';

  var $ = function (id) { return document.getElementById(id); };
  var params = new URLSearchParams(location.search);
  var settings = {};
  var logLines = [];

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  // Every call answers: a missing bridge or an unknown method becomes {ok:false, error}.
  function api(method) {
    var args = Array.prototype.slice.call(arguments, 1);
    if (!window.tarv || !window.tarv.api) return Promise.resolve({ok: false, error: 'The application is not connected'});
    return window.tarv.api[method].apply(null, args).then(function (r) {
      return r === undefined ? null : r;
    }, function (e) { return {ok: false, error: String(e)}; });
  }
  function failed(r) { return r && typeof r === 'object' && r.ok === false; }
  function errorText(r) { return (r && r.error) ? String(r.error) : 'Failed'; }
  function setStatus(node, text, isError) {
    node.textContent = text || '';
    node.classList.toggle('error', !!isError);
  }

  // ---------- theme ----------
  var darkQuery = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;
  function applyTheme() {
    var t = settings.appTheme;
    var scheme = (t === 'light' || t === 'dark') ? t
      : (t === 'system' && darkQuery) ? (darkQuery.matches ? 'dark' : 'light')
      : (params.get('scheme') === 'dark' ? 'dark' : 'light');
    document.documentElement.dataset.theme = scheme;
  }
  if (darkQuery && darkQuery.addEventListener) darkQuery.addEventListener('change', applyTheme);

  // ---------- tabs ----------
  function showTab(name) {
    document.querySelectorAll('.tab').forEach(function (b) { b.classList.toggle('active', b.dataset.tab === name); });
    document.querySelectorAll('.view').forEach(function (v) { v.classList.toggle('active', v.id === 'view-' + name); });
    if (name === 'history') loadHistory();
  }
  document.querySelectorAll('.tab').forEach(function (b) {
    b.addEventListener('click', function () { showTab(b.dataset.tab); });
  });

  // ---------- title bar and window commands ----------
  $('btn-min').addEventListener('click', function () { api('window_minimize'); });
  $('btn-max').addEventListener('click', function () { api('window_toggle_maximize').then(refreshWindowState); });
  $('btn-close').addEventListener('click', function () { api('window_close'); });
  $('drag').addEventListener('mousedown', function (e) { if (e.button === 0) api('window_start_move'); });
  $('drag').addEventListener('dblclick', function () { api('window_toggle_maximize'); });
  document.querySelectorAll('.edge').forEach(function (edge) {
    edge.addEventListener('mousedown', function (e) {
      if (e.button === 0) { e.preventDefault(); api('window_start_resize', edge.dataset.edge); }
    });
  });
  var edgesAllowed = [];
  function refreshWindowState() {
    return api('window_state').then(function (st) {
      if (!st || st.ok === false) return;
      document.body.classList.toggle('maximized', !!st.maximized);
      $('btn-max').textContent = st.maximized ? '\u2750' : '\u25A1';
      $('btn-max').title = st.maximized ? 'Restore' : 'Maximize';
      edgesAllowed = String(st.edges || '').split(',');
      document.querySelectorAll('.edge').forEach(function (edge) {
        edge.style.display = edgesAllowed.indexOf(edge.dataset.edge) >= 0 && !st.maximized ? '' : 'none';
      });
    });
  }
  var resizeTimer = null;
  window.addEventListener('resize', function () {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(refreshWindowState, 120);
  });

  // ---------- job log and progress ----------
  function appendLog(line) {
    logLines.push(String(line));
    if (logLines.length > 5000) logLines.splice(0, logLines.length - 5000);
    var log = $('log');
    var atBottom = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
    log.appendChild(document.createTextNode(String(line) + '\n'));
    while (log.childNodes.length > 5000) log.removeChild(log.firstChild);
    if (atBottom) log.scrollTop = log.scrollHeight;
  }
  function setProgress(percent, speed, eta) {
    var p = Number(percent);
    if (!isFinite(p)) p = 0;
    p = Math.max(0, Math.min(100, p));
    $('progress-bar').style.width = p + '%';
    $('progress-text').textContent = (Math.round(p * 10) / 10) + ' %';
    $('progress-speed').textContent = speed ? String(speed) : '';
    $('progress-eta').textContent = eta ? String(eta) : '';
  }
  $('copy-log').addEventListener('click', function () { copyText(logLines.join('\n')); });

  // ---------- the running job ----------
  var job = null;  // {link, startedAt, output} of the job the link box started
  function setJobButtons(running) {
    $('job-pause').disabled = !running;
    $('job-resume').disabled = !running;
    $('job-cancel').disabled = !running;
    var done = !running && job && job.output;
    $('job-open').disabled = !done;
    $('job-reveal').disabled = !done;
  }
  function jobEnded(success, cancelled, blocked) {
    $('job-state').textContent = cancelled ? 'Cancelled' : success ? 'Done' : ('Failed' + (blocked ? ' (' + blocked + ')' : ''));
    if (!job || job.ended) return;
    job.ended = true;
    setJobButtons(false);
    var finished = job;
    api('get_last_run_commands').then(function (r) {
      var item = {
        id: String(finished.startedAt) + '-' + Math.random().toString(36).slice(2, 10),
        date: new Date(finished.startedAt).toISOString(),
        type: 'download',
        url: finished.link,
        title: finished.output ? finished.output.split(/[\\/]/).pop() : finished.link,
        path: finished.output || null,
        status: cancelled ? 'cancelled' : success ? 'success' : 'failed',
        commands: r && Array.isArray(r.commands) ? r.commands : []
      };
      return api('add_to_history', item);
    });
  }
  // Lines read before the pause can still arrive after it: progress never overrides the paused state.
  var jobPaused = false;
  window.tarvDownloadPaused = function (paused) {
    jobPaused = !!paused;
    $('job-state').textContent = paused ? 'Paused' : 'Running';
  };
  $('job-pause').addEventListener('click', function () { api('pause_download'); });
  $('job-resume').addEventListener('click', function () { api('resume_download'); });
  $('job-cancel').addEventListener('click', function () { api('cancel_download'); });
  $('job-open').addEventListener('click', function () {
    if (!job || !job.output) return;
    api('open_file', job.output, null).then(function (r) {
      if (failed(r)) setStatus($('link-status'), r.message || errorText(r), true);
    });
  });
  $('job-reveal').addEventListener('click', function () {
    if (!job || !job.output) return;
    api('open_file_location', job.output).then(function (r) {
      if (failed(r)) setStatus($('link-status'), errorText(r), true);
    });
  });

  window.reactCallbacks = {
    onLog: function (line) { appendLog(line); },
    onProgress: function (percent, speed, eta) {
      setProgress(percent, speed, eta);
      if (!jobPaused) $('job-state').textContent = 'Running';
    },
    onOutputDetected: function (path) {
      $('outputs').appendChild(el('li', '', path));
      if (job && !job.ended) job.output = String(path);
    },
    onComplete: function (success, message, cancelled, galleryFiles, blocked) {
      jobPaused = false;
      if (message) appendLog(message);
      jobEnded(!!success, !!cancelled, blocked);
    },
    onVideoInfoResult: function (targetId, info) {
      appendLog('Link information: ' + (info && info.title ? info.title : targetId));
    },
    onVideoInfoBatchDone: function () {},
    onAppUpdate: function (state) {
      if (state && state.status) appendLog('Update: ' + state.status + (state.version ? ' ' + state.version : ''));
    },
    onAppUpdateOpen: function () { showTab('settings'); }
  };

  // ---------- link box ----------
  // The job command of a pasted link: yt-dlp writing "<title>.<ext>" into the output folder of the settings.
  // Both texts go between double quotes; a link cannot carry a quote or a blank (they are percent-encoded),
  // so nothing pasted can end its argument and add options.
  var onWindows = /^Win/.test(navigator.platform || '');
  function quoteArg(text) {
    var t = String(text);
    if (!onWindows) t = t.replace(/\\/g, '\\\\');
    return '"' + t + '"';
  }
  function linkCommand(link, folder) {
    var safeLink = link.replace(/"/g, '%22').replace(/\s/g, '%20');
    var dir = folder.replace(/[\\/]+$/, '');
    var sep = onWindows ? '\\' : '/';
    return 'yt-dlp -o ' + quoteArg(dir + sep + '%(title)s.%(ext)s') + ' ' + quoteArg(safeLink);
  }
  $('link-form').addEventListener('submit', function (e) {
    e.preventDefault();
    var link = $('link-input').value.trim();
    if (!link) return;
    if (!/^https?:\/\/[^\s]+$/i.test(link)) {
      setStatus($('link-status'), 'Paste a link that begins with http:// or https://', true);
      return;
    }
    var folder = String(settings.defaultOutput || '');
    if (!folder) { setStatus($('link-status'), 'Choose an output folder in Settings first', true); return; }
    if (folder.indexOf('"') >= 0) { setStatus($('link-status'), 'The output folder name cannot hold a double quote', true); return; }
    if (job && !job.ended) { setStatus($('link-status'), 'A job is already running', true); return; }
    job = {link: link, startedAt: Date.now(), output: null, ended: false};
    jobPaused = false;
    $('log').textContent = '';
    logLines = [];
    while ($('outputs').firstChild) $('outputs').removeChild($('outputs').firstChild);
    setProgress(0, '', '');
    setJobButtons(true);
    $('job-state').textContent = 'Starting';
    setStatus($('link-status'), 'Starting…');
    api('start_download', linkCommand(link, folder)).then(function (r) {
      if (failed(r)) {
        setStatus($('link-status'), errorText(r), true);
        if (job && !job.ended) { job.ended = true; setJobButtons(false); }
      } else {
        setStatus($('link-status'), 'Started');
      }
    });
  });

  // ---------- drop ----------
  window.tarvOnFileDrop = function (paths) {
    if (!Array.isArray(paths)) return;
    var list = $('drop-list');
    while (list.firstChild) list.removeChild(list.firstChild);
    paths.forEach(function (p) { list.appendChild(el('li', '', p)); });
    $('link-input').value = paths.join(' ');
    $('mi-path').value = paths[0] || '';
    window.__tarvLastDrop = paths.slice();
  };
  // Files are taken by the application at the window level; other drags must not navigate away.
  document.addEventListener('dragover', function (e) { e.preventDefault(); document.body.classList.add('dragging'); });
  document.addEventListener('dragleave', function () { document.body.classList.remove('dragging'); });
  document.addEventListener('drop', function (e) { e.preventDefault(); document.body.classList.remove('dragging'); });

  // ---------- media information ----------
  function copyText(text) {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(text).catch(function () { legacyCopy(text); });
    } else { legacyCopy(text); }
  }
  function legacyCopy(text) {
    var ta = el('textarea');
    ta.value = text;
    document.body.appendChild(ta);
    ta.select();
    try { document.execCommand('copy'); } catch (e) { /* nothing more to try */ }
    document.body.removeChild(ta);
  }
  function displayValue(v) {
    if (v === null || v === undefined) return '';
    if (typeof v === 'object') return JSON.stringify(v);
    return String(v);
  }
  function rowsTable(rows) {
    var table = el('table', 'rows');
    rows.forEach(function (row) {
      var tr = el('tr');
      var value = displayValue(row.value);
      tr.appendChild(el('td', 'label', row.label));
      tr.appendChild(el('td', 'value', value));
      var act = el('td', 'act');
      var b = el('button', 'copy ghost', 'Copy');
      b.addEventListener('click', function () { copyText(value); });
      act.appendChild(b);
      tr.appendChild(act);
      table.appendChild(tr);
    });
    return table;
  }
  // A section is {raw: [{label, value}]} or a plain object of simple values.
  function sectionRows(section) {
    if (section && Array.isArray(section.raw)) {
      return section.raw.filter(function (r) { return r && typeof r === 'object'; })
        .map(function (r) { return {label: r.label, value: r.value}; });
    }
    if (Array.isArray(section)) {
      return section.filter(function (r) { return r && typeof r === 'object' && 'label' in r; })
        .map(function (r) { return {label: r.label, value: r.value}; });
    }
    var rows = [];
    if (section && typeof section === 'object') {
      Object.keys(section).forEach(function (k) {
        var v = section[k];
        if (v !== null && typeof v !== 'object') rows.push({label: k, value: v});
      });
    }
    return rows;
  }
  var SECTION_TITLES = {general: 'General', video: 'Video', audio: 'Audio', subtitles: 'Subtitles', image: 'Image',
    chapters: 'Chapters', attachments: 'Attachments'};
  function renderDetails(details) {
    var root = $('mi-sections');
    while (root.firstChild) root.removeChild(root.firstChild);
    Object.keys(details).forEach(function (key) {
      if (key === 'ok' || key === 'error') return;
      var value = details[key];
      var title = SECTION_TITLES[key] || key;
      var parts = Array.isArray(value) && !(value.length && value[0] && 'label' in value[0]) ? value : [value];
      parts.forEach(function (part, i) {
        var rows = sectionRows(part);
        if (!rows.length) return;
        var card = el('div', 'card');
        card.appendChild(el('h2', '', parts.length > 1 ? title + ' #' + (i + 1) : title));
        card.appendChild(rowsTable(rows));
        root.appendChild(card);
      });
    });
  }
  function analyze(path) {
    if (!path) return;
    $('mi-path').value = path;
    setStatus($('mi-status'), 'Analyzing…');
    api('get_media_details', path).then(function (r) {
      if (!r || failed(r)) {
        setStatus($('mi-status'), errorText(r), true);
        renderDetails({});
        return;
      }
      setStatus($('mi-status'), '');
      renderDetails(r);
    });
  }
  $('mi-form').addEventListener('submit', function (e) { e.preventDefault(); analyze($('mi-path').value.trim()); });
  $('mi-browse').addEventListener('click', function () {
    api('browse_input').then(function (r) {
      if (typeof r === 'string') analyze(r);
      else if (Array.isArray(r) && r.length) analyze(r[0]);
    });
  });
  window.openMediaFile = function (path) { showTab('mediainfo'); analyze(String(path)); };

  // ---------- history ----------
  function historyItems(r) {
    if (Array.isArray(r)) return r;
    if (r && Array.isArray(r.history)) return r.history;
    if (r && Array.isArray(r.items)) return r.items;
    if (r && Array.isArray(r.data)) return r.data;
    return null;
  }
  function loadHistory() {
    api('get_history').then(function (r) {
      var list = $('history-list');
      while (list.firstChild) list.removeChild(list.firstChild);
      var items = historyItems(r);
      if (!items) { setStatus($('history-status'), failed(r) ? errorText(r) : 'No history', failed(r)); return; }
      setStatus($('history-status'), items.length ? '' : 'No history');
      items.forEach(function (item) {
        var li = el('li');
        li.appendChild(el('span', 'title', item.title || item.name || item.url || item.id || ''));
        li.appendChild(el('span', 'meta', item.date || item.timestamp || item.type || ''));
        var del = el('button', 'ghost', 'Remove');
        del.addEventListener('click', function () { api('remove_history_item', item.id).then(loadHistory); });
        li.appendChild(del);
        list.appendChild(li);
      });
    });
  }
  $('history-refresh').addEventListener('click', loadHistory);
  $('history-clear').addEventListener('click', function () { api('clear_history').then(loadHistory); });

  // ---------- settings ----------
  function fillSettings() {
    $('set-appTheme').value = settings.appTheme === 'light' || settings.appTheme === 'dark' ? settings.appTheme : 'system';
    $('set-minimizeToTray').checked = settings.minimizeToTray !== false;
    $('set-autoUpdateApp').checked = settings.autoUpdateApp === true;
    $('set-defaultOutput').value = settings.defaultOutput || '';
  }
  window.applyInitialSettings = function (s) {
    if (s && typeof s === 'object') settings = Object.assign({}, s);
    fillSettings();
    applyTheme();
  };
  $('set-appTheme').addEventListener('change', function () { settings.appTheme = $('set-appTheme').value; applyTheme(); });
  $('set-browse').addEventListener('click', function () {
    api('browse_output', null, $('set-defaultOutput').value || null).then(function (r) {
      if (typeof r === 'string') $('set-defaultOutput').value = r;
    });
  });
  $('settings-form').addEventListener('submit', function (e) {
    e.preventDefault();
    settings.appTheme = $('set-appTheme').value;
    settings.minimizeToTray = $('set-minimizeToTray').checked;
    settings.autoUpdateApp = $('set-autoUpdateApp').checked;
    settings.defaultOutput = $('set-defaultOutput').value;
    api('save_settings', settings).then(function (r) {
      if (failed(r)) setStatus($('settings-status'), errorText(r), true);
      else setStatus($('settings-status'), 'Saved');
      applyTheme();
    });
  });

  // ---------- start ----------
  applyTheme();
  showTab(params.get('tab') === 'history' ? 'history' : params.get('tab') === 'mediainfo' ? 'mediainfo' : 'downloads');
  refreshWindowState();
  api('get_settings').then(function (r) {
    if (r && typeof r === 'object' && !failed(r)) window.applyInitialSettings(r.settings && typeof r.settings === 'object' ? r.settings : r);
  });
  api('get_startup_file').then(function (r) { if (r && r.path) window.openMediaFile(r.path); });
})();
