// Finding and opening the chip among the present capture devices.
#include <ostream>
#include <string>
#include <vector>

#include "device_discovery.h"
#include "tolucap_fixture.h"

namespace tolutest {
namespace {

// Another maker's camera, and a vendor that differs from the library's in the last digit only.
const std::string kCameraVendor = vendorText(tolu::kCaptureChipVendorId ^ 0x4000);
const std::string kNeighbourVendor = vendorText(tolu::kCaptureChipVendorId ^ 0x0001);

// The vendor text also appears in these paths, yet NeighbouringVendor pairs kChipPath with another
// vendor's hardware ID and expects no open, so the match has to come from the hardware IDs and not
// from the path.
const std::string kCameraPath = R"(\\?\usb#)" + lowerCase(kCameraVendor) + "&pid_0825#7&aa&0&1#{65e8773d}";
const std::string kChipPath = R"(\\?\usb#)" + lowerCase(kChipVendor) + "&pid_2002#8&bb&0&2#{65e8773d}";
const std::string kOtherChipPath = R"(\\?\usb#)" + lowerCase(kChipVendor) + "&pid_9999#9&cc&0&3#{65e8773d}";

struct DiscoveryCase {
  const char* name;
  std::vector<tolu::ScriptedDevice> devices;
  std::string expectedPath;  // empty: nothing opened
};

// Order matters inside a case: where two devices match, the earlier one is expected. Only the
// first hardware ID string counts, so VendorOnlyInSecondString opens nothing, while letter case
// and text before the match make no difference. The two length cases fix the limit: a
// 255-character path is opened, a 256-character one is passed over and the search goes on to the
// next device.
const std::vector<DiscoveryCase> kDiscoveryCases = {
    {"SecondOfTwoDevices",
     {{kCameraPath,
       hardwareIds({"USB\\" + kCameraVendor + "&PID_0825&REV_0012", "USB\\" + kCameraVendor + "&PID_0825"})},
      {kChipPath, hardwareIds({chipId("PID_2002&REV_0100")})}},
     kChipPath},
    {"UpperCaseHardwareId", {{kChipPath, hardwareIds({chipId("PID_2002")})}}, kChipPath},
    {"LowerCaseHardwareId", {{kChipPath, hardwareIds({lowerCase(chipId("PID_2002"))})}}, kChipPath},
    {"VendorOnlyInSecondString",
     {{kChipPath, hardwareIds({"USB\\COMPOSITE_DEVICE", chipId("PID_2002")})}},
     ""},
    {"NeighbouringVendor", {{kChipPath, hardwareIds({"USB\\" + kNeighbourVendor + "&PID_2002"})}}, ""},
    {"AnyProductOfTheVendorFirstOneWins",
     {{kOtherChipPath, hardwareIds({chipId("PID_9999")})}, {kChipPath, hardwareIds({chipId("PID_2002")})}},
     kOtherChipPath},
    {"MatchTextInsideTheString", {{kChipPath, hardwareIds({"ROOT\\" + chipId("MI_00")})}}, kChipPath},
    {"PathOf256CharactersSkipped",
     {{std::string(256, 'p'), hardwareIds({chipId("PID_2002")})},
      {kChipPath, hardwareIds({chipId("PID_2002")})}},
     kChipPath},
    {"PathOf255CharactersTaken",
     {{std::string(255, 'p'), hardwareIds({chipId("PID_2002")})},
      {kChipPath, hardwareIds({chipId("PID_2002")})}},
     std::string(255, 'p')},
    {"NoCaptureDevices", {}, ""},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DiscoveryCase; without it a failure would dump the raw bytes of the struct.
void PrintTo(const DiscoveryCase& c, std::ostream* os) { *os << c.name; }

class DiscoveryTest : public TolucapTest, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(DiscoveryTest, OpensTheFirstDeviceOfTheVendor) {
  const DiscoveryCase& c = GetParam();
  // Devices go in before the open, in table order, because that order decides which match wins.
  for (const auto& device : c.devices) driver().addDevice(device);

  const bool opened = TOLU_OpenDriver();

  if (c.expectedPath.empty()) {
    EXPECT_FALSE(opened);
    EXPECT_TRUE(driver().openedPaths().empty());
    // Comparing the whole list also catches a message shown twice.
    EXPECT_EQ(driver().messages(), std::vector<std::string>{"Can not connect to device!"});
  } else {
    EXPECT_TRUE(opened);
    EXPECT_EQ(driver().openedPaths(), std::vector<std::string>{c.expectedPath});
    EXPECT_TRUE(driver().messages().empty());
  }
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique,
// which limits what DiscoveryCase::name may hold.
INSTANTIATE_TEST_SUITE_P(Cases, DiscoveryTest, ::testing::ValuesIn(kDiscoveryCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VendorMatchTextTest, FourLowerCaseHexDigits) {
  EXPECT_EQ(tolu::vendorMatchText(0x1B3F), "usb\\vid_1b3f");
  // Short values are padded with zeros: 0x00A gives 000a, not a.
  EXPECT_EQ(tolu::vendorMatchText(0x00A), "usb\\vid_000a");
}

using OpenDriverTest = TolucapTest;

TEST_F(OpenDriverTest, DeviceThatCannotBeOpenedShowsTheMessage) {
  auto device = chipDevice();
  device.openable = false;
  driver().addDevice(device);

  EXPECT_FALSE(TOLU_OpenDriver());
  // The device was found, so one attempt is recorded although it failed; a search without a match
  // records none.
  EXPECT_EQ(driver().openedPaths().size(), 1u);
  EXPECT_EQ(driver().messages(), std::vector<std::string>{"Can not connect to device!"});
}

TEST_F(OpenDriverTest, KeepsTheLastFoundPathWhenTheDeviceIsGone) {
  openChip();
  ASSERT_NE(TOLU_CloseDriver(), 0);
  driver().reset();  // the chip is unplugged

  EXPECT_FALSE(TOLU_OpenDriver());
  // NoCaptureDevices expects an empty list here; after an earlier successful open the remembered
  // path is expected instead.
  EXPECT_EQ(driver().openedPaths(), std::vector<std::string>{chipDevice().devicePath});
  EXPECT_EQ(driver().messages(), std::vector<std::string>{"Can not connect to device!"});
}

TEST_F(OpenDriverTest, CloseReportsWhetherAnOpenDeviceWasClosed) {
  openChip();
  EXPECT_TRUE(driver().deviceOpen());

  EXPECT_NE(TOLU_CloseDriver(), 0);
  EXPECT_FALSE(driver().deviceOpen());
  // A second close finds nothing open and reports 0, so callers may repeat it.
  EXPECT_EQ(TOLU_CloseDriver(), 0);
  EXPECT_FALSE(TOLU_IsDeviceConnected());
}

}  // namespace
}  // namespace tolutest
