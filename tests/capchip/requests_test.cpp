// The control request behind each export: code, input bytes, output room, and the result.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tolucap_fixture.h"

namespace tolutest {
namespace {

// Checks the control request behind each export and how its outcome reaches the caller.
// RequestTest runs every row of kRequestCases three times: accepted, refused by the driver, and
// after the device was closed. In each run exactly one request must be logged, with the row's
// code, input and output room. RegisterReadTest then covers what the table cannot show: delivered
// values, null destinations, and calls made without the process-wide interface.
unsigned char registerValue = 0;
// Has the 4000 bytes of room that the audio request announces as its output capacity.
unsigned char audio[4000];

struct RequestCase {
  const char* name;
  std::function<bool()> call;  // void exports report true
  uint32_t code;
  std::vector<uint8_t> input;
  size_t outputCapacity;
  // False for the void exports, whose lambda yields true through the comma operator even when the
  // driver refuses. For those the request alone is checked.
  bool reportsResult;
};

const std::vector<RequestCase> kRequestCases = {
    {"WriteByte", [] { return TOLU_WriteByte(0x12, 0x34); }, 0x22307C, {0x12, 0x34}, 0, true},
    {"ReadByte", [] { return TOLU_ReadByte(0x56, &registerValue); }, 0x223078, {0x56}, 1, true},
    {"ReadByteP1", [] { return TOLU_ReadByte_P1(0x57, &registerValue); }, 0x223084, {0x57}, 1, true},
    {"ReadByteP2", [] { return TOLU_ReadByte_P2(0x58, &registerValue); }, 0x223088, {0x58}, 1, true},
    {"IsDeviceConnected", [] { return TOLU_IsDeviceConnected(); }, 0x223080, {}, 0, true},
    {"ReadAudioData", [] { return TOLU_ReadAudioData(0x07, audio); }, 0x223090, {0x07}, 4000, true},
    {"UpdateVideoProcessRegisters", [] { return TOLU_UpdateVideoProcessRegisters(); }, 0x22308C, {}, 0, true},
    {"StartPcCameraMode",
     [] { return TOLU_StartPcCameraMode(), true; },
     0x223054,
     {0x51, 0xBA, 0, 0, 0, 0, 0, 0},
     0,
     false},
    {"StopPcCameraMode",
     [] { return TOLU_StopPcCameraMode(), true; },
     0x223054,
     {0x51, 0xB5, 0, 0, 0, 0, 0, 0},
     0,
     false},
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class RequestTest : public TolucapTest, public ::testing::WithParamInterface<RequestCase> {
 protected:
  void SetUp() override {
    TolucapTest::SetUp();
    openChip();
  }
  void expectOneRequest() {
    const RequestCase& c = GetParam();
    // A count of one also shows that opening the chip in SetUp logged no request. The assertion
    // guards the index below, but it leaves this helper and not the calling test.
    ASSERT_EQ(driver().requests().size(), 1u);
    const tolu::LoggedRequest& sent = driver().requests()[0];
    EXPECT_EQ(sent.code, c.code);
    EXPECT_EQ(sent.input, c.input);
    EXPECT_EQ(sent.outputCapacity, c.outputCapacity);
  }
};

TEST_P(RequestTest, SendsItsRequestAndReportsAcceptance) {
  EXPECT_TRUE(GetParam().call());
  expectOneRequest();
}

TEST_P(RequestTest, ReportsRejection) {
  // The refusal is tied to the row's code, and the refused request is still logged, so
  // expectOneRequest applies here too.
  driver().setAnswer(GetParam().code, tolu::ScriptedAnswer::refused());
  const bool result = GetParam().call();
  if (GetParam().reportsResult) {
    EXPECT_FALSE(result);
  }
  expectOneRequest();
}

TEST_P(RequestTest, FailsOnceTheDeviceIsClosed) {
  ASSERT_NE(TOLU_CloseDriver(), 0);
  // A default answer is scripted, not refused(), so the failure expected below is due to the
  // close.
  driver().setAnswer(GetParam().code, tolu::ScriptedAnswer{});
  const bool result = GetParam().call();
  if (GetParam().reportsResult) {
    EXPECT_FALSE(result);
  }
  expectOneRequest();  // the driver, not the library, turns it down
}

INSTANTIATE_TEST_SUITE_P(Exports, RequestTest, ::testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

using RegisterReadTest = TolucapTest;

TEST_F(RegisterReadTest, EachPageDeliversItsValueIntoTheCallersByte) {
  openChip();
  // Each code delivers a different byte. The one variable is reused for three reads, so a call
  // that left it untouched would show the previous value.
  driver().setAnswer(0x223078, tolu::ScriptedAnswer::delivering({0xA1}));
  driver().setAnswer(0x223084, tolu::ScriptedAnswer::delivering({0xB2}));
  driver().setAnswer(0x223088, tolu::ScriptedAnswer::delivering({0xC3}));
  unsigned char value = 0;

  ASSERT_TRUE(TOLU_ReadByte(1, &value));
  EXPECT_EQ(value, 0xA1);
  ASSERT_TRUE(TOLU_ReadByte_P1(1, &value));
  EXPECT_EQ(value, 0xB2);
  ASSERT_TRUE(TOLU_ReadByte_P2(1, &value));
  EXPECT_EQ(value, 0xC3);
}

TEST_F(RegisterReadTest, NullDestinationsAreRefusedWithoutARequest) {
  openChip();
  EXPECT_FALSE(TOLU_ReadByte(1, nullptr));
  EXPECT_FALSE(TOLU_ReadByte_P1(1, nullptr));
  EXPECT_FALSE(TOLU_ReadByte_P2(1, nullptr));
  EXPECT_FALSE(TOLU_ReadAudioData(1, nullptr));
  EXPECT_FALSE(TOLU_WriteJPEG(nullptr));
  // The null check must come before the driver call, so the log stays empty even though the chip
  // is open.
  EXPECT_TRUE(driver().requests().empty());
}

TEST_F(RegisterReadTest, AudioFillsTheCallersBuffer) {
  openChip();
  std::vector<uint8_t> samples(4000);
  // The product wraps at 256, for example i = 20 gives 260 and stores 4. Neighbouring bytes
  // differ, so a shifted copy would not match.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>(i * 13);
  driver().setAnswer(0x223090, tolu::ScriptedAnswer::delivering(samples));
  std::vector<unsigned char> buffer(4000, 0);

  ASSERT_TRUE(TOLU_ReadAudioData(3, buffer.data()));
  EXPECT_EQ(buffer, samples);
}

// Without the process-wide interface (its allocation failed at load) nothing reaches the driver.
TEST_F(RegisterReadTest, EveryExportFailsWithoutTheInterface) {
  // A matching device is present, so the failing open below is caused by the missing interface and
  // not by an empty device list.
  driver().addDevice(chipDevice());
  // Undoes the attach made in SetUp. The next test's SetUp attaches again, so nothing has to be
  // restored here.
  tolu::processDetach();
  unsigned char value = 0;
  std::vector<unsigned char> buffer(4000);
  const std::string name = file("image.jpg");

  EXPECT_FALSE(TOLU_OpenDriver());
  EXPECT_EQ(TOLU_CloseDriver(), 0);
  EXPECT_FALSE(TOLU_WriteByte(1, 2));
  EXPECT_FALSE(TOLU_ReadByte(1, &value));
  EXPECT_FALSE(TOLU_GrabRAM());
  EXPECT_FALSE(TOLU_IsDeviceConnected());
  EXPECT_FALSE(TOLU_ReadAudioData(1, buffer.data()));
  EXPECT_FALSE(TOLU_ReadByte_P1(1, &value));
  EXPECT_FALSE(TOLU_ReadByte_P2(1, &value));
  EXPECT_FALSE(TOLU_Snap());
  TOLU_StartPcCameraMode();
  TOLU_StopPcCameraMode();
  EXPECT_FALSE(TOLU_UpdateVideoProcessRegisters());
  EXPECT_FALSE(writeJpeg(name));

  EXPECT_TRUE(driver().requests().empty());
  EXPECT_TRUE(driver().openedPaths().empty());
  EXPECT_TRUE(driver().messages().empty());
  EXPECT_FALSE(std::filesystem::exists(name));
}

}  // namespace
}  // namespace tolutest
