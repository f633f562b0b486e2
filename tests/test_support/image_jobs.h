// The conversion tests' fixture: a Backend in a private data folder, with the system's tools, whose picture
// jobs (and GIFs, where a test asks) run as the program runs them, and the recorder of its callbacks.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "convert/backend_convert.h"
#include "download/dispatch.h"
#include "download/page_door.h"
#include "download/pipeline_services.h"
#include "foundation/log.h"
#include "jobs/backend.h"
#include "test_support/backend_setup.h"
#include "test_support/loopback_media.h"
#include "test_support/page_call.h"
#include "test_support/test_support.h"

namespace tarv::testing {

// A folder of fixtures made by outside tools, and what their runs that failed printed (empty: all made).
struct MadeFiles {
  TempDir dir;
  std::string errors;
  std::filesystem::path at(const std::string& name) const { return dir.path() / name; }
  void run(const std::vector<std::string>& argv) {
    auto r = run_command(argv, "", true);
    if (r.exit_code != 0) errors += argv[0] + ": " + r.output.substr(0, 300) + "\n";
  }
};

class ImageJobTest : public ::testing::Test {
 protected:
  explicit ImageJobTest(bool gifs = false) : gifs_(gifs) {}
  void SetUp() override {
    use_data_folder(data.path());
    use_system_tools();
    download::set_image_converter(convert::image_converter_in_job);
    if (gifs_) download::set_gif_converter(convert::gif_converter_in_job);
    backend = std::make_unique<jobs::Backend>(rec);
  }
  void TearDown() override {
    backend.reset();
    download::set_image_converter(nullptr);
    if (gifs_) download::set_gif_converter(nullptr);
    foundation::reset_app_logger();
  }
  // A job command through the page's door (its allowlist reads the page's text): the first answer, the job
  // running on.
  Json start_page_job(const std::string& command) {
    rec->events.clear();
    return download::start_page_download(*backend, page_call<download::DownloadRequest>({command}));
  }
  // A local picture job as the back end itself starts it, with the pipeline's `extra` fields.
  Json local(const std::filesystem::path& in, const std::filesystem::path& output, const std::string& extra) {
    rec->events.clear();
    return download::start_download(
        *backend, "|IMAGE_LOCAL_PIPELINE|input=" + in.string() + "|output=" + output.string() + extra);
  }

  TempDir data, out;
  std::shared_ptr<RecordingSink> rec = std::make_shared<RecordingSink>();
  std::unique_ptr<jobs::Backend> backend;

 private:
  bool gifs_;
};

}  // namespace tarv::testing
