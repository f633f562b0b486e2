// Rows of the site sessions and sign-in.
#include "app/pageapi/rows.h"

namespace tarv::app::pageapi {

void add_sessions_rows(Rows& t) {
  const int S = 9;
  t.push_back({"fetch_remote_thumbnail", {{"image_url", {}}, {"page_url", {}}}, S, false, [](Backend& b, Args a) {
                 return b.fetch_remote_thumbnail(a[0], a[1]);
               }});
  t.push_back({"open_auth_window", {{"service", {}}, {"url", {}}}, S, false, [](Backend& b, Args a) {
                 return b.open_auth_window(a[0], a[1]);
               }});
  t.push_back({"check_auth_status", {}, S, false, [](Backend& b, Args) { return b.check_auth_status(); }});
  t.push_back({"verify_service_session", {{"service_name", {}}}, S, false, [](Backend& b, Args a) {
                 return b.verify_service_session(a[0]);
               }});
  t.push_back({"delete_service_cookies", {{"service_name", {}}}, S, false, [](Backend& b, Args a) {
                 return b.delete_service_cookies(a[0]);
               }});
  t.push_back({"clean_auth_profile", {}, S, false, [](Backend& b, Args) { return b.clean_auth_profile(); }});
}

}  // namespace tarv::app::pageapi
