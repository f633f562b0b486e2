/*
 * Answers a web page's feature requests. install() hooks the page's request signal, and each
 * request goes through decide(), which grants only when the origin test and the feature list both
 * say yes.
 */
#include "plateforme/qt/plateforme_permissions_qt.h"

namespace tarv::plateforme::permissions {

bool feature_granted_to_own_page(QWebEnginePage::Feature feature) {
  // Qt 6.4 has no clipboard feature request: clipboard access is a page setting of the shell instead.
  switch (feature) {
    case QWebEnginePage::MediaAudioCapture:
    case QWebEnginePage::MediaVideoCapture:
    case QWebEnginePage::MediaAudioVideoCapture: return true;
    default: return false;
  }
}

QWebEnginePage::PermissionPolicy decide(QWebEnginePage::Feature feature, bool from_own_page) {
  return (from_own_page && feature_granted_to_own_page(feature)) ? QWebEnginePage::PermissionGrantedByUser
                                                                 : QWebEnginePage::PermissionDeniedByUser;
}

void install(QWebEnginePage* page, std::function<bool(const QUrl&)> is_own_origin) {
  // The page is also the connection's context object, so the handler goes away with it and its
  // captured pointer cannot outlive it.
  QObject::connect(page, &QWebEnginePage::featurePermissionRequested, page,
                   [page, is_own_origin](const QUrl& origin, QWebEnginePage::Feature feature) {
                     // An empty is_own_origin counts as a foreign origin: the request is denied,
                     // where calling the empty function would throw.
                     const bool own = is_own_origin && is_own_origin(origin);
                     page->setFeaturePermission(origin, feature, decide(feature, own));
                   });
}

}  // namespace tarv::plateforme::permissions
