// Web-view permission answers on Linux: media capture is granted to the application's own loopback page,
// everything else (and every other origin) is denied, always with a PermissionPolicy value.
// Install on the GUI thread before the page loads.
#pragma once
#include <QUrl>
#include <QWebEnginePage>
#include <functional>

namespace tarv::plateforme::permissions {

// Whether `feature` is one the application's page may have.
bool feature_granted_to_own_page(QWebEnginePage::Feature feature);
// The answer for one request.
QWebEnginePage::PermissionPolicy decide(QWebEnginePage::Feature feature, bool from_own_page);
// Answers every feature request of `page`; `is_own_origin` tells whether a requesting origin is the page's own.
void install(QWebEnginePage* page, std::function<bool(const QUrl&)> is_own_origin);

}  // namespace tarv::plateforme::permissions
