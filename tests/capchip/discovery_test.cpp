// Finding and opening the chip among the present capture devices.
#include <ostream>
#include <string>
#include <vector>

#include "device_discovery.h"
#include "tolucap_fixture.h"

namespace tolutest {
namespace {

const std::string kCameraPath = R"(\\?\usb#vid_046d&pid_0825#7&aa&0&1#{65e8773d})";
const std::string kChipPath = R"(\\?\usb#vid_1b3f&pid_2002#8&bb&0&2#{65e8773d})";
const std::string kOtherChipPath = R"(\\?\usb#vid_1b3f&pid_9999#9&cc&0&3#{65e8773d})";

struct DiscoveryCase {
  const char* name;
  std::vector<tolu::ScriptedDevice> devices;
  std::string expectedPath;  // empty: nothing opened
};

const std::vector<DiscoveryCase> kDiscoveryCases = {
    {"SecondOfTwoDevices",
     {{kCameraPath, "USB\\VID_046D&PID_0825&REV_0012\0USB\\VID_046D&PID_0825\0\0"s},
      {kChipPath, "USB\\VID_1B3F&PID_2002&REV_0100\0\0"s}},
     kChipPath},
    {"UpperCaseHardwareId", {{kChipPath, "USB\\VID_1B3F&PID_2002\0\0"s}}, kChipPath},
    {"LowerCaseHardwareId", {{kChipPath, "usb\\vid_1b3f&pid_2002\0\0"s}}, kChipPath},
    {"VendorOnlyInSecondString", {{kChipPath, "USB\\COMPOSITE_DEVICE\0USB\\VID_1B3F&PID_2002\0\0"s}}, ""},
    {"NeighbouringVendor", {{kChipPath, "USB\\VID_1B3E&PID_2002\0\0"s}}, ""},
    {"AnyProductOfTheVendorFirstOneWins",
     {{kOtherChipPath, "USB\\VID_1B3F&PID_9999\0\0"s}, {kChipPath, "USB\\VID_1B3F&PID_2002\0\0"s}},
     kOtherChipPath},
    {"MatchTextInsideTheString", {{kChipPath, "ROOT\\USB\\VID_1B3F&MI_00\0\0"s}}, kChipPath},
    {"PathOf256CharactersSkipped",
     {{std::string(256, 'p'), "USB\\VID_1B3F&PID_2002\0\0"s}, {kChipPath, "USB\\VID_1B3F&PID_2002\0\0"s}},
     kChipPath},
    {"PathOf255CharactersTaken",
     {{std::string(255, 'p'), "USB\\VID_1B3F&PID_2002\0\0"s}, {kChipPath, "USB\\VID_1B3F&PID_2002\0\0"s}},
     std::string(255, 'p')},
    {"NoCaptureDevices", {}, ""},
};

void PrintTo(const DiscoveryCase& c, std::ostream* os) { *os << c.name; }

class DiscoveryTest : public TolucapTest, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(DiscoveryTest, OpensTheFirstDeviceOfTheVendor) {
  const DiscoveryCase& c = GetParam();
  for (const auto& device : c.devices) driver().addDevice(device);

  const bool opened = TOLU_OpenDriver();

  if (c.expectedPath.empty()) {
    EXPECT_FALSE(opened);
    EXPECT_TRUE(driver().openedPaths().empty());
    EXPECT_EQ(driver().messages(), std::vector<std::string>{"Can not connect to device!"});
  } else {
    EXPECT_TRUE(opened);
    EXPECT_EQ(driver().openedPaths(), std::vector<std::string>{c.expectedPath});
    EXPECT_TRUE(driver().messages().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DiscoveryTest, ::testing::ValuesIn(kDiscoveryCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VendorMatchTextTest, FourLowerCaseHexDigits) {
  EXPECT_EQ(tolu::vendorMatchText(0x1B3F), "usb\\vid_1b3f");
  EXPECT_EQ(tolu::vendorMatchText(0x00A), "usb\\vid_000a");
}

using OpenDriverTest = TolucapTest;

TEST_F(OpenDriverTest, DeviceThatCannotBeOpenedShowsTheMessage) {
  auto device = chipDevice();
  device.openable = false;
  driver().addDevice(device);

  EXPECT_FALSE(TOLU_OpenDriver());
  EXPECT_EQ(driver().openedPaths().size(), 1u);
  EXPECT_EQ(driver().messages(), std::vector<std::string>{"Can not connect to device!"});
}

TEST_F(OpenDriverTest, KeepsTheLastFoundPathWhenTheDeviceIsGone) {
  openChip();
  ASSERT_NE(TOLU_CloseDriver(), 0);
  driver().reset();  // the chip is unplugged

  EXPECT_FALSE(TOLU_OpenDriver());
  EXPECT_EQ(driver().openedPaths(), std::vector<std::string>{chipDevice().devicePath});
  EXPECT_EQ(driver().messages(), std::vector<std::string>{"Can not connect to device!"});
}

TEST_F(OpenDriverTest, CloseReportsWhetherAnOpenDeviceWasClosed) {
  openChip();
  EXPECT_TRUE(driver().deviceOpen());

  EXPECT_NE(TOLU_CloseDriver(), 0);
  EXPECT_FALSE(driver().deviceOpen());
  EXPECT_EQ(TOLU_CloseDriver(), 0);
  EXPECT_FALSE(TOLU_IsDeviceConnected());
}

}  // namespace
}  // namespace tolutest
