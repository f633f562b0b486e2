// Rows of the site sessions and sign-in, on the program's sign-in object.
#include "app/pageapi/rows.h"
#include "sessions/sign_in.h"

namespace tarv::app {

sessions::SignIn& sign_in() {
  // Never destroyed: the shutdown ends its popups, and a page call may still be answering as the process ends.
  static auto* one = new sessions::SignIn;
  return *one;
}

namespace pageapi {

void add_sessions_rows(Rows& t) {
  t.push_back(plain_row("fetch_remote_thumbnail", {{"image_url", {}}, {"page_url", {}}}, owner::sessions,
                        [](Args a) { return sign_in().fetch_remote_thumbnail(a[0], a[1]); }));
  t.push_back(plain_row("open_auth_window", {{"service", {}}, {"url", {}}}, owner::sessions,
                        [](Args a) { return sign_in().open_auth_window(a[0], a[1]); }));
  t.push_back(plain_row("check_auth_status", {}, owner::sessions, [](Args) { return sign_in().check_auth_status(); }));
  t.push_back(plain_row("verify_service_session", {{"service_name", {}}}, owner::sessions,
                        [](Args a) { return sign_in().verify_service_session(a[0]); }));
  t.push_back(plain_row("delete_service_cookies", {{"service_name", {}}}, owner::sessions,
                        [](Args a) { return sign_in().delete_service_cookies(a[0]); }));
  t.push_back(
      plain_row("clean_auth_profile", {}, owner::sessions, [](Args) { return sign_in().clean_auth_profile(); }));
}

}  // namespace pageapi

}  // namespace tarv::app
