// The display adapter listing behind the hardware-encoder probe, run for real under wine (its DXGI answers
// the adapter of the display the run has): read back through Direct3D 9's adapter identifier, another road
// to the same driver, and the page's list built from it.
#include <gtest/gtest.h>

#include "plateforme/plateforme_windows_util.h"
// windows.h first
#include <d3d9.h>

#include <string>

#include "ffmpeg/encoders.h"

namespace {
using tarv::plateforme::detail::narrow;
using tarv::plateforme::detail::widen;

struct Identifier {
  std::string name;
  unsigned vendor = 0, device = 0;
};

// The first adapter as Direct3D 9 names it; none without Direct3D 9 or an adapter.
std::optional<Identifier> d3d9_first_adapter() {
  IDirect3D9* d3d = Direct3DCreate9(D3D_SDK_VERSION);
  if (!d3d) return std::nullopt;
  std::optional<Identifier> out;
  D3DADAPTER_IDENTIFIER9 id{};
  if (d3d->GetAdapterCount() > 0 && SUCCEEDED(d3d->GetAdapterIdentifier(0, 0, &id)))
    out = Identifier{id.Description, static_cast<unsigned>(id.VendorId), static_cast<unsigned>(id.DeviceId)};
  d3d->Release();
  return out;
}

}  // namespace

TEST(WineAdapters, ListingMatchesTheDriversOwnIdentifier) {
  const auto listing = tarv::ffmpeg::enumerate_dxgi_adapters();
  ASSERT_TRUE(listing.ok) << listing.error;
  ASSERT_FALSE(listing.adapters.empty()) << "no adapter for the run's display";
  const auto expected = d3d9_first_adapter();
  ASSERT_TRUE(expected) << "Direct3D 9 names no adapter";
  const auto& first = listing.adapters[0];
  EXPECT_EQ(first.name, expected->name);
  EXPECT_EQ(first.vendor_id, expected->vendor);
  ASSERT_TRUE(first.device_id);
  EXPECT_EQ(*first.device_id, expected->device);
  EXPECT_EQ(first.flags & tarv::ffmpeg::DXGI_ADAPTER_FLAG_SOFTWARE, 0u) << "a hardware adapter";
  ASSERT_TRUE(first.driver);
  for (const auto& a : listing.adapters) EXPECT_FALSE(a.name.empty());

  // The page's list: the adapter under its vendor, with its name and vendor id.
  const tarv::Json page = tarv::ffmpeg::list_gpu_adapters();
  ASSERT_EQ(page.value("ok", false), true) << page.dump();
  ASSERT_FALSE(page["adapters"].empty()) << page.dump();
  const auto& entry = page["adapters"][0];
  EXPECT_EQ(entry["name"], expected->name) << page.dump();
  EXPECT_EQ(std::stoul(entry["vendorId"].get<std::string>(), nullptr, 16), expected->vendor) << page.dump();
  // The machine's fingerprint is read from the same listing: the same twice, and not empty.
  const std::string print = tarv::ffmpeg::gpu_hardware_fingerprint(listing.adapters);
  EXPECT_FALSE(print.empty());
  EXPECT_EQ(print, tarv::ffmpeg::gpu_hardware_fingerprint(tarv::ffmpeg::enumerate_dxgi_adapters().adapters));
}
