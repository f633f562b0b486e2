/*
 * Brings an unpacked extension folder up to the version announced by a signed manifest, either by
 * downloading an archive or by reinstalling the one kept from an earlier run. Both paths derive a
 * checked offer from the manifest payload, compare the archive with the offer's SHA-256 and end in
 * the same swap, which stages the content beside the folder and renames it into place. A
 * successful download leaves the archive, the offer and the raw manifest in dest_dir, and a later
 * restore needs all three to agree. The staging names are fixed, so two runs on one folder must
 * not overlap.
 */
#include "update/extension_update.h"

#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "foundation/log.h"
#include "foundation/os_files.h"
#include "foundation/paths.h"
#include "foundation/pyjson.h"
#include "foundation/safe_json.h"
#include "foundation/version.h"
#include "tools/http_fetch.h"
#include "tools/ytdlp_folder.h"
#include "update/app_update.h"
#include "signing/signed_manifest.h"

namespace tarv::update {

namespace fs = std::filesystem;

namespace {

// 536,870,912 bytes, compared with the sum of the unpacked sizes that the entries declare.
inline constexpr uint64_t EXTENSION_MAX_UNPACKED_BYTES = 512ull << 20;
inline constexpr const char* EXTENSION_MANIFEST_COPY = "extension-latest.json";

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Missing, null, false and zero values all become empty text, which the version, URL and digest
// checks then refuse. Other values keep a text form, so an unquoted 2 is checked as "2".
std::string text_form(const Json* v) {
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "True" : "";
  if (v->is_number_integer()) return v->get<int64_t>() == 0 ? "" : std::to_string(v->get<int64_t>());
  if (v->is_number_float()) return v->get<double>() == 0 ? "" : foundation::py_dumps(*v);
  return foundation::py_dumps(*v);
}

// An installed version that doesn't parse counts as no version, so it can't hold back an offer.
bool valid_version(const std::optional<std::string>& v) { return v && !foundation::version_tuple(*v).empty(); }

Json offer_to_json(const ExtensionOffer& o) {
  Json j = Json::object();
  j["version"] = o.version;
  j["url"] = o.url;
  j["sha256"] = o.sha256;
  j["size"] = o.size;
  return j;
}

void remove_all_quiet(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Every entry must stay inside the staging folder (lexically), the count and the unpacked size are bounded.
std::optional<std::string> check_archive(const fs::path& zip_path, const fs::path& root) {
  // This pass reads only the archive's entry records, so a refused archive has written nothing to
  // the staging folder.
  int err = 0;
  zip_t* z = zip_open(foundation::path_to_utf8(zip_path).c_str(), ZIP_RDONLY, &err);
  if (!z) return std::string("not a ZIP archive");
  std::optional<std::string> why;
  zip_int64_t n = zip_get_num_entries(z, 0);
  if (n < 0 || static_cast<size_t>(n) > EXTENSION_MAX_ENTRIES) why = "too many entries in the archive";
  uint64_t total = 0;
  for (zip_int64_t i = 0; !why && i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
      why = "unreadable archive entry";
      break;
    }
    std::string name = st.name;
    // The name is resolved against the root without touching the disk, then expressed relative to
    // it. For example "a/../b" becomes "b" and passes, while "../x" stays "../x" and is refused.
    fs::path joined = (root / foundation::path_from_utf8(name)).lexically_normal();
    std::string rel = foundation::path_to_utf8(joined.lexically_relative(root));
    if (foundation::path_from_utf8(name).is_absolute() || name.find('\\') != std::string::npos || rel.empty() ||
        rel.rfind("..", 0) == 0)
      why = "zip entry outside the folder";
    if (st.valid & ZIP_STAT_SIZE) total += st.size;
    // Tested after each entry, so the loop stops at the first one that takes the sum over the
    // limit.
    if (total > EXTENSION_MAX_UNPACKED_BYTES) why = "the archive unpacks to more than 512 MiB";
  }
  // Closes the archive without writing anything back. The loop breaks instead of returning so that
  // refusals also reach this call.
  zip_discard(z);
  return why;
}

}  // namespace

bool _extension_updates_enabled() {
#ifdef _WIN32
  return false;  // the packaged build's flag comes with the Windows start-up
#else
  const char* appimage = std::getenv("APPIMAGE");
  return appimage && *appimage;
#endif
}

// A missing folder, unreadable JSON, a non-string version and one that doesn't parse all give
// none. Callers read that as "nothing usable installed", and the installer also uses this function
// to check the staged copy.
std::optional<std::string> extension_dir_version(const fs::path& ext_dir) {
  auto text = read_text(ext_dir / "manifest.json");
  if (!text) return std::nullopt;
  auto doc = foundation::parse_json(*text);
  if (!doc || !doc->is_object() || !doc->contains("version")) return std::nullopt;
  const Json& v = (*doc)["version"];
  if (!v.is_string()) return std::nullopt;
  std::string s = v.get<std::string>();
  if (foundation::version_tuple(s).empty()) return std::nullopt;
  return s;
}

std::optional<ExtensionOffer> extension_update_offer(const Json& payload, const std::optional<std::string>& current) {
  try {
    if (!payload.is_object() || !payload.contains("extension") || !payload["extension"].is_object())
      return std::nullopt;
    const Json& e = payload["extension"];
    auto get = [&](const char* k) -> const Json* { return e.contains(k) ? &e[k] : nullptr; };
    std::string version = text_form(get("version"));
    if (foundation::version_tuple(version).empty()) return std::nullopt;
    // Only a strictly newer version passes, compared as parsed tuples and not as text. With no
    // usable current version, every valid version passes.
    if (valid_version(current) && !(foundation::version_tuple(version) > foundation::version_tuple(*current)))
      return std::nullopt;
    std::string url = get("url") && get("url")->is_string() ? get("url")->get<std::string>() : text_form(get("url"));
    std::string sha = text_form(get("sha256"));
    // Lower-cased because the digest is later compared as plain text with a computed one.
    for (char& c : sha) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const Json* sz = get("size");
    std::optional<int64_t> size;
    // The size may be an integer, a float or a string of digits. Strings are limited to 17 digits,
    // which always fit in 64 bits, so stoll can't overflow.
    if (sz && sz->is_number_integer()) size = sz->get<int64_t>();
    else if (sz && sz->is_number_float()) size = static_cast<int64_t>(sz->get<double>());
    else if (sz && sz->is_string() && !sz->get<std::string>().empty() &&
             sz->get<std::string>().find_first_not_of("0123456789") == std::string::npos &&
             sz->get<std::string>().size() < 18)
      size = std::stoll(sz->get<std::string>());
    if (!size) return std::nullopt;
    // The download must lie under the configured origin. This is a plain prefix test, so it relies
    // on the origin ending in a slash.
    if (url.rfind(signing::app_update_origin(), 0) != 0) return std::nullopt;
    if (sha.size() != 64 || sha.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
    // A positive size is required because it later becomes the download's byte limit.
    if (*size <= 0 || *size > config::EXTENSION_UPDATE_MAX_BYTES) return std::nullopt;
    return ExtensionOffer{version, url, sha, *size};
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> install_extension_zip(const fs::path& zip_path, const fs::path& ext_dir,
                                                 const std::string& version) {
  fs::path folder = ext_dir.lexically_normal();
  // A path such as "ext/" has an empty last component. Without this step the suffix would give
  // "ext/.new", inside the folder being replaced, instead of "ext.new" beside it.
  if (folder.filename().empty()) folder = folder.parent_path();
  fs::path staged = folder;
  staged += ".new";
  fs::path old = folder;
  old += ".old";
  // Leftovers of an interrupted run go first, since stale files would mix with the new content and
  // an existing ".old" folder could block the rename.
  remove_all_quiet(staged);
  remove_all_quiet(old);
  std::error_code ec;
  // The staging folder doesn't exist yet, so only the existing part of its path is resolved. If
  // that fails, the lexical absolute path serves as the root.
  fs::path root = fs::weakly_canonical(fs::absolute(staged), ec);
  if (ec) root = fs::absolute(staged).lexically_normal();
  std::optional<std::string> failure = check_archive(zip_path, root);
  if (!failure) {
    auto r = tools::extract_zip_safely(zip_path, staged);
    if (!r.ok) failure = r.error.empty() ? "the archive could not be extracted" : r.error;
  }
  if (!failure) {
    fs::path build_id = staged / "build-id.json";
    auto st = foundation::file_status(build_id, false);
    // The staged manifest must carry exactly the announced text, so "1.2" doesn't satisfy "1.2.0",
    // and build-id.json must be a regular file. This runs before the swap, while the installed
    // folder is still untouched.
    if (extension_dir_version(staged) != std::optional<std::string>(version) || !st || !st->regular())
      failure = "zip doesn't hold the announced extension";
  }
  if (!failure) {
    // Looks at the link itself, so a dangling symbolic link also counts as present and is moved
    // aside.
    bool had = fs::exists(fs::symlink_status(folder, ec));
    if (had) {
      fs::rename(folder, old, ec);
      if (ec) failure = ec.message();
    }
    if (!failure) {
      // Both names share a parent, so this is a rename and not a copy. Between the two renames the
      // folder is briefly absent.
      fs::rename(staged, folder, ec);
      if (ec) {
        failure = ec.message();
        std::error_code back;
        if (had && fs::exists(old) && !fs::exists(folder)) fs::rename(old, folder, back);
        // When the previous copy cannot be moved back it stays as "<folder>.old", never deleted.
        if (back || (had && !fs::exists(folder))) {
          remove_all_quiet(staged);
          return failure;
        }
      }
    }
  }
  remove_all_quiet(staged);
  // The previous copy is dropped only once a folder stands in its place, either the new one or the
  // one moved back.
  if (!failure || fs::exists(folder)) remove_all_quiet(old);
  return failure;
}

bool restore_extension_update(const fs::path& dest_dir, const fs::path& ext_dir) {
  try {
    auto text = read_text(dest_dir / foundation::path_from_utf8(std::string(config::EXTENSION_UPDATE_OFFER_FILE)));
    if (!text) throw std::runtime_error("no " + std::string(config::EXTENSION_UPDATE_OFFER_FILE));
    auto saved = foundation::parse_json(*text);
    if (!saved || !saved->is_object()) throw std::runtime_error("invalid extension offer");
    // The kept signed manifest must still vouch for the kept offer.
    auto manifest = read_text(dest_dir / foundation::path_from_utf8(EXTENSION_MANIFEST_COPY));
    auto payload = manifest ? signing::parse_signed_latest(*manifest) : std::nullopt;
    // No current version is passed, so the offer is rebuilt whatever is installed and can be
    // compared with the saved record. The version test follows separately.
    auto signed_offer = payload ? extension_update_offer(*payload, std::nullopt) : std::nullopt;
    if (!signed_offer || offer_to_json(*signed_offer) != *saved)
      throw std::runtime_error("the kept offer is not signed");
    std::string version = signed_offer->version;
    auto current = extension_dir_version(ext_dir);
    auto cur_t = current ? foundation::version_tuple(*current) : foundation::VersionTuple{};
    // An installed copy that is as new or newer ends the restore quietly, whereas the exceptions
    // above are logged as a skipped restore.
    if (!cur_t.empty() && !(foundation::version_tuple(version) > cur_t)) return false;
    fs::path zip = dest_dir / foundation::path_from_utf8(std::string(config::EXTENSION_UPDATE_ZIP));
    auto st = foundation::file_status(zip);
    if (!st || !st->regular()) return false;
    // The archive is hashed again here because the signature covers only the manifest that names
    // the digest.
    if (_file_sha256(zip) != signed_offer->sha256) return false;
    if (auto err = install_extension_zip(zip, ext_dir, version)) throw std::runtime_error(*err);
    foundation::log_info("extension update: restored " + version);
    return true;
  } catch (const std::exception& e) {
    foundation::log_info(std::string("extension update: restore skipped: ") + e.what());
    return false;
  }
}

std::string run_extension_update(const Json& payload, const std::string& raw_manifest, const fs::path& dest_dir,
                                 const fs::path& ext_dir) {
  auto offer = extension_update_offer(payload, extension_dir_version(ext_dir));
  // Every reason for having no offer, including a malformed entry, is reported as up to date.
  if (!offer) return "uptodate";
  fs::path zip = dest_dir / foundation::path_from_utf8(std::string(config::EXTENSION_UPDATE_ZIP));
  fs::path part = zip;
  part += ".part";
  try {
    std::error_code ec;
    fs::create_directories(dest_dir, ec);
    if (ec) throw std::runtime_error(ec.message());
    // A parent the swap cannot write to would fail only after the download: give up on this version now.
    fs::path parent = ext_dir.lexically_normal().parent_path();
    if (parent.empty()) parent = ".";
    if (!foundation::is_writable(parent)) {
      foundation::log_info("extension update: failed: the extension folder's parent is not writable");
      return "failed";
    }
    tools::HttpOptions o;
    o.timeout_s = config::UPDATE_HTTP_TIMEOUT_S;
    // The announced size is the transfer limit, so a longer body ends with the cause "size". A
    // shorter one is caught by the byte count below.
    o.max_bytes = static_cast<uint64_t>(offer->size);
    o.headers = {"User-Agent: Tarv-updater"};
    auto r = tools::http_download(offer->url, part, o);
    if (!r.ok) throw std::runtime_error(r.cause == "size" ? "bigger than announced" : r.error);
    if (static_cast<int64_t>(r.bytes) != offer->size || r.sha256 != offer->sha256)
      throw std::runtime_error("doesn't match its signature");
    // Installing from the ".part" file comes first, so an archive that fails to install never
    // replaces the kept one.
    if (auto err = install_extension_zip(part, ext_dir, offer->version)) throw std::runtime_error(*err);
    fs::rename(part, zip, ec);
    if (ec) throw std::runtime_error(ec.message());
    // The manifest copy is written after the offer. If the run stops in between, the new offer
    // disagrees with the older manifest and the restore refuses it.
    foundation::write_file_atomic(
        dest_dir / foundation::path_from_utf8(std::string(config::EXTENSION_UPDATE_OFFER_FILE)),
        foundation::py_dumps(offer_to_json(*offer)), 0600, true);
    foundation::write_file_atomic(dest_dir / foundation::path_from_utf8(EXTENSION_MANIFEST_COPY), raw_manifest, 0600,
                                  true);
    foundation::log_info("extension update: installed " + offer->version);
    return "updated";
  } catch (const std::exception& e) {
    foundation::log_info(std::string("extension update: failed: ") + e.what());
    std::error_code rm;
    // Only the partial file is removed, and an error in doing so is ignored because the result is
    // already "failed".
    fs::remove(part, rm);
    return "failed";
  }
}

}  // namespace tarv::update
