// The main window as a real Qt window (offscreen platform) over the channel core, the real
// transport (rendezvous server in this process) and real simulated cameras: its controls and
// their places, start-up state, the device selector, pan/tilt enabling, Start1 and "Start all"
// with pictures in the video area, single view by double-click, and the order of its teardown.
#include "app/gui/main_window.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "app/gui/about_dialog.h"
#include "app/gui/control_table.h"
#include "app/gui/qt_window_port.h"
#include "app/gui/video_area.h"
#include "devicesim/simulated_device.h"
#include "media/audio_player.h"
#include "p2p/p2p_api.h"
#include "p2p/testing/test_server.h"
#include "qt_test_support.h"
#include "settings_ui/dev_setting.h"
#include "transport_environment.h"

namespace voxa::gui {
namespace {

using namespace std::chrono_literals;
using testing::processFor;
using testing::processUntil;

#if defined(__SANITIZE_ADDRESS__)
constexpr auto kFirstPictureBudget = 5s;  // the instrumented build decodes several times slower
#else
constexpr auto kFirstPictureBudget = 1s;
#endif

using voxa::testing::TransportEnvironment;

class NullSink : public devicesim::EventSink {
 public:
  void line(const std::string&) override {}
};

std::string freshDid() {
  static std::atomic<int> counter{0};
  return "GUI-" + std::to_string(::getpid() % 10000) + "-" + std::to_string(counter.fetch_add(1));
}

// A simulated camera registered with the test's server.
class Camera {
 public:
  explicit Camera(const std::string& identity = "HZOR-JSR-DEVSIM", devicesim::FaultSettings faults = {})
      : did_(freshDid()) {
    devicesim::DeviceSettings s;
    s.did = did_;
    s.secret = TransportEnvironment::server->addDevice(did_);
    s.securityCode = "letmein";
    s.identity = identity;
    s.size = {320, 240};
    s.faults = faults;
    device_ = std::make_unique<devicesim::SimulatedDevice>(s, sink_);
    std::string error;
    EXPECT_EQ(device_->start(&error), 0) << error;
  }
  const std::string& did() const { return did_; }
  devicesim::SimulatedDevice& device() { return *device_; }

 private:
  std::string did_;
  NullSink sink_;
  std::unique_ptr<devicesim::SimulatedDevice> device_;
};

// Notes the recording stage's calls: which slots still had a session when their recording stopped.
class NotingRecorder : public record::NoRecorder {
 public:
  bool stopRecording(int slot) override {
    std::lock_guard lock(lock_);
    stops_.push_back(slot);
    int open = 0;
    app::Player* player = player_.load();
    for (int s = 1; s <= 4; ++s) open += player != nullptr && player->channel(s).sessionHandle() >= 0;
    openSessionsAtStop_.push_back(open);
    return false;
  }
  void watch(app::Player* player) { player_ = player; }
  std::vector<int> stops() const {
    std::lock_guard lock(lock_);
    return stops_;
  }
  std::vector<int> openSessionsAtStop() const {
    std::lock_guard lock(lock_);
    return openSessionsAtStop_;
  }
  void clear() {
    std::lock_guard lock(lock_);
    stops_.clear();
    openSessionsAtStop_.clear();
  }

 private:
  std::atomic<app::Player*> player_{nullptr};
  mutable std::mutex lock_;
  std::vector<int> stops_;               // guarded by lock_
  std::vector<int> openSessionsAtStop_;  // guarded by lock_
};

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(settingsFolder_.isValid()); }
  void TearDown() override { window_.reset(); }

  voxa::settings::SettingsStore store() const {
    return voxa::settings::SettingsStore(settingsFolder_.path().toStdString());
  }
  void configure(int slot, const std::string& did, const std::string& code = "letmein") {
    auto all = store().readAllSettings();
    all[slot - 1].did = did;
    all[slot - 1].password = code;
    ASSERT_TRUE(store().writeAllSettings(all));
  }
  MainWindow& open(std::optional<std::string> initString = std::nullopt, bool realRecorder = false) {
    MainWindowOptions options;
    options.initString = std::move(initString);
    options.settings = voxa::settings::SettingsStore(settingsFolder_.path().toStdString());
    if (!realBoxes_) {
      options.messageBox = [this](const QString& text, const QString& caption) {
        messages_.emplace_back(text, caption);
        if (onMessage_) onMessage_();
      };
    }
    if (!realRecorder) options.recorder = &recorder_;
    window_ = std::make_unique<MainWindow>(options);
    recorder_.watch(&window_->player());
    window_->show();
    processFor(50ms);
    return *window_;
  }
  QWidget* control(int id) { return window_->control(id); }
  QString text(int id) { return static_cast<QLineEdit*>(control(id))->text(); }
  QString status(int slot) { return text(kSlotControlIds[slot - 1].statusBox); }
  bool waitRunning(int slot, std::chrono::milliseconds timeout = 20s) {
    static const std::regex running(R"(Running\.\.\.\(P2P, Remote:127\.0\.0\.1:\d+\))");
    return processUntil([&] { return std::regex_match(status(slot).toStdString(), running); }, timeout);
  }
  bool panTiltEnabled() {
    bool all = true, none = true;
    for (int id : {1037, 1038, 1040, 1039, 1042, 1043, 1045, 1041, 1044, 1046}) {
      all = all && control(id)->isEnabled();
      none = none && !control(id)->isEnabled();
    }
    EXPECT_TRUE(all || none) << "the ten pan/tilt buttons go together";
    return all;
  }
  std::vector<QString> selectorItems() {
    auto* selector = static_cast<QComboBox*>(control(1085));
    std::vector<QString> items;
    for (int i = 0; i < selector->count(); ++i) items.push_back(selector->itemText(i));
    return items;
  }
  void chooseInSelector(const QString& name) {
    auto* selector = static_cast<QComboBox*>(control(1085));
    selector->setCurrentIndex(selector->findText(name));
    processFor(30ms);
  }
  // Whether the cell of `slot` (2x2 layout) shows something other than the idle picture.
  bool cellHasPicture(int slot) {
    const QImage screen = onScreen();
    const QImage idle = VideoArea::idlePicture();
    const int halfW = VideoArea::kWidth / 2, halfH = VideoArea::kHeight / 2;
    const QRect cell((slot == 2 || slot == 4) ? halfW + 3 : 0, (slot >= 3) ? halfH + 3 : 0, halfW - 2,
                     halfH - 2);
    return screen.copy(cell) != idle.copy(cell);
  }
  // The video area's pixels as painted.
  QImage onScreen() { return window_->videoArea().grab().toImage().convertToFormat(QImage::Format_RGB32); }
  void doubleClick(QPoint at) {
    QTest::mouseDClick(&window_->videoArea(), Qt::LeftButton, Qt::NoModifier, at);
    processFor(20ms);
  }

  QTemporaryDir settingsFolder_;
  bool realBoxes_ = false;
  std::function<void()> onMessage_;  // runs as the hook notes a box  // the window shows its own message
                                     // boxes instead of noting them
  NotingRecorder recorder_;
  std::vector<std::pair<QString, QString>> messages_;
  std::unique_ptr<MainWindow> window_;
};

// With VOXA_GUI_SHOTS set, `widget` as painted goes to that folder as `name`.png (for looking at).
void saveShot(QWidget& widget, const char* name) {
  const QByteArray folder = qgetenv("VOXA_GUI_SHOTS");
  if (folder.isEmpty()) return;
  QDir().mkpath(QString::fromLocal8Bit(folder));
  EXPECT_TRUE(widget.grab().save(QString::fromLocal8Bit(folder) + "/" + name + ".png"));
}

constexpr int px(int dialogUnits) { return (dialogUnits * 3 + 1) / 2; }

struct Placed {
  int id;
  const char* caption;
  int left, top, width, height;
};

// The window's controls as drawn: left, top, width, height in dialog units.
const Placed kPlaced[] = {
    {1048, "", 19, 47, 93, 14},
    {1012, "Start1", 19, 71, 42, 17},
    {1052, "Start2", 19, 71, 42, 17},
    {1056, "Start3", 19, 71, 42, 17},
    {1061, "Start4", 19, 71, 42, 17},
    {1013, "Stop1", 70, 71, 42, 17},
    {1072, "Stop2", 70, 71, 42, 17},
    {1073, "Stop3", 70, 71, 42, 17},
    {1082, "Stop4", 70, 71, 42, 17},
    {1020, "Record1", 19, 97, 42, 17},
    {1057, "Record2", 19, 97, 42, 17},
    {1059, "Record3", 19, 97, 42, 17},
    {1062, "Record4", 19, 97, 42, 17},
    {1021, "StopRec1", 19, 97, 42, 17},
    {1058, "StopRec2", 19, 97, 42, 17},
    {1060, "StopRec3", 19, 97, 42, 17},
    {1063, "StopRec4", 19, 97, 42, 17},
    {1019, "Snapshot1", 70, 97, 42, 17},
    {1022, "Snapshot2", 70, 97, 42, 17},
    {1023, "Snapshot3", 70, 97, 42, 17},
    {1024, "Snapshot4", 70, 97, 42, 17},
    {-1, "PTZ control", 9, 185, 122, 227},
    {1037, "Up", 53, 198, 31, 17},
    {1038, "Down", 53, 236, 31, 17},
    {1040, "Left", 21, 218, 31, 17},
    {1039, "Right", 85, 218, 31, 17},
    {1042, "Go to preset pont 1", 27, 264, 82, 17},
    {1043, "Go to preset pont 2", 27, 288, 82, 17},
    {1045, "Go to preset pont 3", 27, 312, 82, 17},
    {1041, "Set preset point 1", 27, 338, 83, 17},
    {1044, "Set preset point 2", 27, 362, 83, 17},
    {1046, "Set preset point 3", 27, 386, 83, 17},
    {1083, "", 139, 0, 722, 419},
    {1051, "", 143, 7, 714, 406},
    {1084, "", 143, 422, 196, 14},
    {1086, "", 511, 422, 190, 14},
    {1087, "", 143, 439, 196, 14},
    {1088, "", 511, 439, 190, 14},
    {1074, "", 339, 422, 37, 14},
    {1076, "", 701, 422, 37, 14},
    {1078, "", 339, 439, 37, 14},
    {1080, "", 701, 439, 37, 14},
    {1075, "", 377, 422, 118, 14},
    {1077, "", 739, 422, 118, 14},
    {1079, "", 377, 439, 118, 14},
    {1081, "", 739, 439, 118, 14},
};

TEST_F(MainWindowTest, EveryControlSitsAtItsScaledPlaceWithItsCaption) {
  MainWindow& window = open();
  for (const Placed& p : kPlaced) {
    QWidget* widget = control(p.id);
    ASSERT_NE(widget, nullptr) << p.id;
    EXPECT_EQ(widget->geometry(), QRect(px(p.left), px(p.top), px(p.width), px(p.height))) << p.id;
    EXPECT_EQ(widget->parentWidget(), window.centralWidget()) << p.id;
    if (auto* button = qobject_cast<QPushButton*>(widget)) {
      EXPECT_EQ(button->text(), p.caption);
    } else if (auto* group = qobject_cast<QGroupBox*>(widget)) {
      EXPECT_EQ(group->title(), p.caption);
    } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
      EXPECT_TRUE(edit->isReadOnly()) << p.id;
    }
  }
  // The selector's table height is its dropped list's; the closed box sits at its place.
  const QRect selector = control(1085)->geometry();
  EXPECT_EQ(selector.topLeft(), QPoint(px(19), px(24)));
  EXPECT_EQ(selector.width(), px(86));
  EXPECT_LE(selector.height(), px(62));
  EXPECT_EQ(window.videoArea().size(), QSize(1071, 609));

  // Client area 1310 x 702 below the menu, the status bar its bottom 22 pixels; fixed size.
  EXPECT_EQ(window.centralWidget()->geometry().size(), QSize(1310, 680));
  auto* bar = window.statusBar();
  EXPECT_EQ(bar->geometry(), QRect(0, window.centralWidget()->geometry().bottom() + 1, 1310, 22));
  EXPECT_EQ(window.height(), window.menuBar()->height() + 702);
  EXPECT_EQ(window.minimumSize(), window.maximumSize());
  EXPECT_FALSE(window.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_EQ(window.windowTitle(), "VOXAPlayer(V2.3.7.1)");
  EXPECT_FALSE(window.windowIcon().isNull());
  EXPECT_EQ(window.windowIcon().availableSizes().size(), 4);

  // Four panes: the message pane stretches, then the clock (125), 45 and 170 pixels.
  const auto panes = bar->findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
  ASSERT_EQ(panes.size(), 4);
  EXPECT_EQ(panes[1]->width(), 125);
  EXPECT_EQ(panes[2]->width(), 45);
  EXPECT_EQ(panes[3]->width(), 170);
  EXPECT_GT(panes[0]->width(), 800);

  // Menu 133 and the About entry.
  const struct {
    int id;
    const char* menu;
    const char* item;
  } commands[] = {{32771, "Setting", "Device Setting"},  {32777, "Control all", "Start all"},
                  {32773, "Control all", "Stop all"},    {32774, "Control all", "Record all"},
                  {32775, "Control all", "StopRec all"}, {32776, "Control all", "Snapshot all"},
                  {16, "Help", "VOXA Player(&A)..."}};
  const auto menus = window.menuBar()->actions();
  ASSERT_EQ(menus.size(), 3);
  for (const auto& c : commands) {
    QAction* action = window.command(c.id);
    ASSERT_NE(action, nullptr) << c.id;
    EXPECT_EQ(action->text(), c.item);
    bool found = false;
    for (QAction* menu : menus)
      found = found || (menu->text() == c.menu && menu->menu()->actions().contains(action));
    EXPECT_TRUE(found) << c.item;
  }
}

TEST_F(MainWindowTest, StartsWithItsTextsTimersIdlePictureAndDisabledSlotButtons) {
  configure(1, "SOME-DID");
  MainWindow& window = open();
  for (int slot = 1; slot <= 4; ++slot) {
    const SlotControlIds& ids = kSlotControlIds[slot - 1];
    EXPECT_EQ(status(slot), "Press start button to run.");
    EXPECT_FALSE(control(ids.record)->isEnabled());
    EXPECT_FALSE(control(ids.snapshot)->isEnabled());
    EXPECT_TRUE(control(ids.start)->isEnabled());
  }
  EXPECT_FALSE(panTiltEnabled());
  EXPECT_EQ(window.paneText(0), "Ready");
  EXPECT_TRUE(
      std::regex_match(window.paneText(1).toStdString(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << window.paneText(1).toStdString();
  EXPECT_EQ(window.port().timerPeriod(app::kClockTimer), 1000);
  EXPECT_EQ(window.port().timerPeriod(app::kIdleRepaintTimer), 200);
  EXPECT_EQ(window.port().timerPeriod(app::kStatusMessageTimer), 0);

  const QImage idle = window.videoArea().screenContent();
  EXPECT_EQ(idle, VideoArea::idlePicture());
  EXPECT_EQ(idle.size(), QSize(1071, 609));
  EXPECT_EQ(idle.pixel(535, 10), qRgb(0, 255, 0));
  EXPECT_EQ(idle.pixel(536, 600), qRgb(0, 255, 0));
  EXPECT_EQ(idle.pixel(10, 304), qRgb(0, 255, 0));
  EXPECT_EQ(idle.pixel(1000, 305), qRgb(0, 255, 0));
  EXPECT_EQ(idle.pixel(534, 303), qRgb(0, 0, 0));
  EXPECT_EQ(idle.pixel(537, 306), qRgb(0, 0, 0));
  // What is on the screen is what the area holds.
  EXPECT_EQ(window.videoArea().grab().toImage().convertToFormat(QImage::Format_RGB32), idle);

  AboutDialog* about = window.onAbout();
  EXPECT_EQ(about->windowTitle(), "VOXA Player");
  EXPECT_EQ(about->lineText(AboutDialog::kVersionLine), "VOXA Player 2.3.7.1");
  EXPECT_EQ(about->lineText(AboutDialog::kApiLine), AboutDialog::apiVersionText(P2P_GetAPIVersion()));
  EXPECT_EQ(AboutDialog::apiVersionText(0x0102FF80u), "API V1.2.-1.-128");
  about->close();
}

TEST_F(MainWindowTest, PortCallsFromAnotherThreadNeverWaitForTheGuiThreadAndKeepTheirOrder) {
  MainWindow& window = open();
  QtWindowPort& port = window.port();
  // The GUI thread waits for the worker, as closeSession waits for a channel's workers.
  std::thread worker([&port] {
    for (int i = 1; i <= 500; ++i) port.setSlotText(1, app::SlotText::Status, "text " + std::to_string(i));
    port.setSlotControls(1, {.startEnabled = false});
    port.setStatusMessage("from a worker");
    port.armTimer(app::slotTimer(app::TimerKind::SlotStatus, 4), 2000);
    port.postEvent({app::ChannelEventKind::SessionEnded, 2, -14});
  });
  worker.join();
  EXPECT_EQ(status(1), "Press start button to run.") << "nothing lands before the GUI thread runs";
  processFor(100ms);
  EXPECT_EQ(status(1), "text 500");
  EXPECT_FALSE(control(1012)->isEnabled());
  EXPECT_EQ(window.paneText(0), "from a worker");
  EXPECT_EQ(port.timerPeriod(app::slotTimer(app::TimerKind::SlotStatus, 4)), 2000);
}

TEST_F(MainWindowTest, ATransportThatCannotBeInitialisedIsReportedInTheStatusBar) {
  MainWindow& window = open("not an initialisation string");
  EXPECT_LT(window.initResult(), 0);
  ASSERT_TRUE(processUntil([&] { return window.paneText(0) != "Ready"; }, 5s));
  EXPECT_EQ(window.paneText(0), QString("P2P_Initialize Error(%1).").arg(window.initResult()));
  EXPECT_EQ(window.port().timerPeriod(app::kStatusMessageTimer), 0)
      << "the one-shot message timer is gone after its tick";
  EXPECT_EQ(status(1), "Press start button to run.");
}

TEST_F(MainWindowTest, SelectorListsConfiguredSlotsAndShowsTheFirstOnesButtons) {
  const struct {
    std::array<std::string, 4> dids;
    std::vector<QString> items;
    int panel;
  } cases[] = {
      {{"", "DEV-2", "", "DEV-4"}, {"Device2", "Device4"}, 2},
      {{"", "", "", ""}, {}, 1},
      {{"   ", "", " DEV-3 ", ""}, {"Device3"}, 3},
      {{"A", "B", "C", "D"}, {"Device1", "Device2", "Device3", "Device4"}, 1},
  };
  for (const auto& c : cases) {
    for (int slot = 1; slot <= 4; ++slot) configure(slot, c.dids[slot - 1]);
    open();
    EXPECT_EQ(selectorItems(), c.items);
    EXPECT_EQ(static_cast<QComboBox*>(control(1085))->currentIndex(), c.items.empty() ? -1 : 0);
    EXPECT_EQ(window_->panelSlot(), c.panel);
    for (int slot = 1; slot <= 4; ++slot) {
      const SlotControlIds& ids = kSlotControlIds[slot - 1];
      const bool shown = slot == c.panel;
      for (int id : {ids.start, ids.stop, ids.record, ids.snapshot})
        EXPECT_EQ(control(id)->isVisible(), shown) << id;
      EXPECT_FALSE(control(ids.stopRec)->isVisible());
    }
    EXPECT_EQ(text(kDidBox).toStdString(), store().readDid(c.panel));
  }
  // Choosing another entry shows that slot's buttons and DID.
  chooseInSelector("Device4");
  EXPECT_EQ(window_->panelSlot(), 4);
  EXPECT_TRUE(control(1061)->isVisible());
  EXPECT_FALSE(control(1012)->isVisible());
  EXPECT_EQ(text(kDidBox), "D");
}

TEST_F(MainWindowTest, DeviceSettingOkRefillsTheSelectorAndCancelLeavesIt) {
  configure(1, "FIRST");
  open();
  settings_ui::DevSetting* first = window_->onDeviceSetting();
  settings_ui::DevSetting* second = window_->onDeviceSetting();
  EXPECT_TRUE(first->isVisible() && second->isVisible()) << "several dialogs may be open";
  EXPECT_EQ(first->parent(), nullptr);
  EXPECT_FALSE(first->isModal());
  first->edit(settings_ui::DevSetting::kDidEdits[0])->setText("");
  first->edit(settings_ui::DevSetting::kDidEdits[1])->setText("DEV-2");
  first->edit(settings_ui::DevSetting::kDidEdits[3])->setText("DEV-4");
  QTest::mouseClick(static_cast<QPushButton*>(first->control(settings_ui::DevSetting::kOkButton)),
                    Qt::LeftButton);
  processFor(30ms);
  EXPECT_EQ(selectorItems(), (std::vector<QString>{"Device2", "Device4"}));
  EXPECT_EQ(window_->panelSlot(), 2);
  EXPECT_TRUE(control(1052)->isVisible());
  EXPECT_EQ(text(kDidBox), "DEV-2");
  EXPECT_EQ(store().readDid(4), "DEV-4");

  second->edit(settings_ui::DevSetting::kDidEdits[2])->setText("DEV-3");
  QTest::mouseClick(static_cast<QPushButton*>(second->control(settings_ui::DevSetting::kCancelButton)),
                    Qt::LeftButton);
  processFor(30ms);
  EXPECT_EQ(selectorItems(), (std::vector<QString>{"Device2", "Device4"}));
  EXPECT_EQ(store().readDid(3), "");
  EXPECT_TRUE(messages_.empty());
}

TEST_F(MainWindowTest, DeviceSettingOkKeepsTheChosenSlotWhileItIsStillListed) {
  const struct {
    const char* chosen;
    std::array<const char*, 4> didsAfter;
    const char* shown;
    int panel;
  } cases[] = {
      {"Device4", {"A", "B", "", "D"}, "Device4", 4},  // still listed: the choice stays
      {"Device2", {"", "B", "C", "D"}, "Device2", 2},  // the list changes around the choice
      {"Device4", {"A", "B", "", ""}, "Device1", 1},   // the chosen slot went: the first entry
      {"Device2", {"", "", "", ""}, "", 1},            // nothing listed at all
  };
  for (const auto& c : cases) {
    for (int slot = 1; slot <= 4; ++slot) configure(slot, std::string("ABCD").substr(slot - 1, 1));
    open();
    chooseInSelector(c.chosen);
    ASSERT_EQ(window_->panelSlot(), c.chosen[6] - '0');
    settings_ui::DevSetting* dialog = window_->onDeviceSetting();
    for (int slot = 1; slot <= 4; ++slot)
      dialog->edit(settings_ui::DevSetting::kDidEdits[slot - 1])->setText(c.didsAfter[slot - 1]);
    QTest::mouseClick(static_cast<QPushButton*>(dialog->control(settings_ui::DevSetting::kOkButton)),
                      Qt::LeftButton);
    processFor(30ms);
    EXPECT_EQ(static_cast<QComboBox*>(control(1085))->currentText().toStdString(), c.shown) << c.chosen;
    EXPECT_EQ(window_->panelSlot(), c.panel) << c.chosen;
    EXPECT_EQ(text(kDidBox).toStdString(), store().readDid(c.panel)) << c.chosen;
  }
}

TEST_F(MainWindowTest, ARecordingErrorShowsAShortMarkAndItsWholeReasonOnceUntilTheNextRecord) {
  const struct {
    int slot;
    const char* error;
  } cases[] = {
      {2, "R:Error (cannot create file: No such file or directory)"},
      {4, "R:Error (write failed: No space left on device)"},
  };
  for (const auto& c : cases) {
    open();
    const int box = kSlotControlIds[c.slot - 1].recordTimeBox;
    const std::string whole = "Device" + std::to_string(c.slot) + ": " + c.error;
    window_->port().setSlotText(c.slot, app::SlotText::RecordingTime, c.error);
    processFor(20ms);
    EXPECT_EQ(text(box).toStdString(), "R:Error");
    EXPECT_EQ(control(box)->toolTip().toStdString(), whole);
    EXPECT_EQ(window_->paneText(0).toStdString(), whole);
    // The core writes the same text each second: the status bar keeps what came since.
    window_->port().setStatusMessage("Relay count: 1");
    for (int second = 0; second < 3; ++second)
      window_->port().setSlotText(c.slot, app::SlotText::RecordingTime, c.error);
    processFor(20ms);
    EXPECT_EQ(window_->paneText(0).toStdString(), "Relay count: 1");
    EXPECT_EQ(text(box).toStdString(), "R:Error");
    EXPECT_EQ(control(box)->toolTip().toStdString(), whole);
    // The next Record runs again: time shown, reason gone; a new failure is news again.
    window_->port().setSlotText(c.slot, app::SlotText::RecordingTime, "R:00:00");
    processFor(20ms);
    EXPECT_EQ(text(box).toStdString(), "R:00:00");
    EXPECT_TRUE(control(box)->toolTip().isEmpty());
    EXPECT_EQ(window_->paneText(0).toStdString(), "Relay count: 1");
    window_->port().setSlotText(c.slot, app::SlotText::RecordingTime, c.error);
    processFor(20ms);
    EXPECT_EQ(window_->paneText(0).toStdString(), whole);
  }
}

TEST_F(MainWindowTest, RecordingIntoAMissingFolderShowsTheReasonInTheStatusBar) {
  QTemporaryDir recordings;
  ASSERT_TRUE(recordings.isValid());
  Camera camera;
  auto all = store().readAllSettings();
  all[0] = {camera.did(), "letmein", "5", (recordings.path() + "/gone").toStdString()};
  ASSERT_TRUE(store().writeAllSettings(all));
  MainWindow& window = open(std::nullopt, /*realRecorder=*/true);
  window.player().startChannel(1);
  ASSERT_TRUE(waitRunning(1));
  window.player().recordChannel(1);
  const int box = kSlotControlIds[0].recordTimeBox;
  ASSERT_TRUE(processUntil([&] { return text(box) == "R:Error"; }, 5s)) << text(box).toStdString();
  EXPECT_TRUE(control(box)->toolTip().startsWith("Device1: R:Error ("))
      << control(box)->toolTip().toStdString();
  EXPECT_TRUE(control(box)->toolTip().contains("No such file or directory"));
  EXPECT_EQ(window.paneText(0).toStdString(), control(box)->toolTip().toStdString());
  processFor(500ms);  // a few pictures on the canvas
  saveShot(window, "recording-error");
}

TEST_F(MainWindowTest, StatusCodesKeepTheirTextAndGainTheirMeaning) {
  const struct {
    const char* status;
    bool restartArmed;
    const char* meaning;  // empty: no tooltip, status bar untouched
  } cases[] = {
      {"Failed...(-8), Press stop button.", false, "-8 = server unreachable"},
      {"Failed...(-6), Press stop button.", false, "-6 = device offline"},
      {"Failed...(-9), Press stop button.", false, "-9 = no path to the device"},
      {"Failed...(-9), Press stop button.", true, "The slot retries by itself every 5-10 s until Stop."},
      {"Failed to check session.(-11)", false, "-11 = no such session"},
      {"Failed to connect(Wrong password).", false, ""},
      {"Connecting...", false, ""},
  };
  for (const auto& c : cases) {
    open();
    window_->port().setStatusMessage("Ready");
    window_->port().setSlotText(3, app::SlotText::Status, c.status);
    if (c.restartArmed) window_->port().armTimer(app::slotTimer(app::TimerKind::SlotRestart, 3), 60000);
    processFor(20ms);
    EXPECT_EQ(status(3).toStdString(), c.status);
    const std::string tip = control(kSlotControlIds[2].statusBox)->toolTip().toStdString();
    if (*c.meaning == 0) {
      EXPECT_EQ(tip, "") << c.status;
      EXPECT_EQ(window_->paneText(0).toStdString(), "Ready") << c.status;
    } else {
      EXPECT_NE(tip.find(std::string("Device3: ") + c.status), std::string::npos) << tip;
      EXPECT_NE(tip.find(c.meaning), std::string::npos) << tip;
      EXPECT_EQ(window_->paneText(0).toStdString(), tip);
    }
    if (!c.restartArmed) {
      EXPECT_EQ(tip.find("retries"), std::string::npos) << tip;
    }
    window_->port().killTimer(app::slotTimer(app::TimerKind::SlotRestart, 3));
  }
}

TEST_F(MainWindowTest, TheSoundBoxIsAWarningWithoutOwnerAndTheWindowStaysUsable) {
  realBoxes_ = true;
  configure(1, "A");
  configure(4, "D");
  open();
  QMessageBox* box = window_->showMessageBox("No audio device present.", media::kAudioMessageCaption);
  ASSERT_NE(box, nullptr);
  processFor(30ms);
  EXPECT_TRUE(box->isVisible());
  EXPECT_EQ(box->icon(), QMessageBox::Warning);
  EXPECT_EQ(box->parent(), nullptr);
  EXPECT_EQ(box->windowModality(), Qt::NonModal);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  // Line breaks of the caption become single spaces in the one-line title.
  EXPECT_EQ(box->windowTitle().toStdString(), "0.7.0 : Error Message . . .");
  EXPECT_EQ(box->text(), "No audio device present.");
  // The window behind it still answers the user.
  chooseInSelector("Device4");
  EXPECT_EQ(window_->panelSlot(), 4);
  saveShot(*box, "sound-box");
  box->close();
  // Every other box stays an information box modal to the window.
  QMessageBox* tips = window_->showMessageBox("Recorded file rotate duration should be 1~60!", "Tips");
  ASSERT_NE(tips, nullptr);
  EXPECT_EQ(tips->icon(), QMessageBox::Information);
  EXPECT_EQ(tips->parent(), window_.get());
  EXPECT_EQ(tips->windowModality(), Qt::WindowModal);
  EXPECT_EQ(tips->windowTitle(), "Tips");
  tips->close();
}

TEST_F(MainWindowTest, RecordAllWaitsWhileATipsBoxIsUp) {
  QTemporaryDir recordings;
  ASSERT_TRUE(recordings.isValid());
  std::vector<std::unique_ptr<Camera>> cameras;
  auto all = store().readAllSettings();
  for (int slot = 1; slot <= 3; ++slot) {
    cameras.push_back(std::make_unique<Camera>());
    const QString folder = recordings.path() + QString("/slot%1").arg(slot);
    ASSERT_TRUE(QDir().mkpath(folder));
    // Slot 2's rotation is out of range: its Record complains in a "Tips" box.
    all[slot - 1] = {cameras.back()->did(), "letmein", slot == 2 ? "0" : "5", folder.toStdString()};
  }
  ASSERT_TRUE(store().writeAllSettings(all));
  MainWindow& window = open(std::nullopt, /*realRecorder=*/true);
  window.command(kMenuStartAll)->trigger();
  for (int slot = 1; slot <= 3; ++slot) ASSERT_TRUE(waitRunning(slot)) << slot;
  std::vector<std::array<bool, 3>> recordingWhileUp;
  onMessage_ = [&] {
    recordingWhileUp.push_back(
        {window.player().isRecording(1), window.player().isRecording(2), window.player().isRecording(3)});
  };
  window.command(kMenuRecordAll)->trigger();
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].second.toStdString(), "Tips");
  ASSERT_EQ(recordingWhileUp.size(), 1u) << "the box came up while Record all ran";
  EXPECT_EQ(recordingWhileUp[0], (std::array<bool, 3>{true, false, false})) << "slot 3 waits for the box";
  for (int slot : {1, 3}) EXPECT_TRUE(window.player().isRecording(slot)) << slot;
  EXPECT_FALSE(window.player().isRecording(2));
}

TEST_F(MainWindowTest, ClosingTheWindowUnderAHeldTipsBoxClosesTheBoxFirst) {
  realBoxes_ = true;
  auto all = store().readAllSettings();
  all[0] = {"A", "letmein", "0", settingsFolder_.path().toStdString()};
  ASSERT_TRUE(store().writeAllSettings(all));
  MainWindow& window = open(std::nullopt, /*realRecorder=*/true);
  QPointer<QMessageBox> held;
  std::string heldTitle;
  bool boxVisibleAfterClose = true, windowVisibleAfterClose = false;
  QTimer::singleShot(100, &window, [&] {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (auto* box = qobject_cast<QMessageBox*>(top); box != nullptr && box->isVisible()) held = box;
    }
    if (held) heldTitle = held->windowTitle().toStdString();
    window.close();
    boxVisibleAfterClose = held && held->isVisible();
    windowVisibleAfterClose = window.isVisible();
  });
  window.player().recordChannel(1);  // returns once the box is gone
  EXPECT_EQ(heldTitle, "Tips") << "the Tips box was up while Record waited";
  EXPECT_FALSE(boxVisibleAfterClose) << "closing the window closes the box";
  EXPECT_TRUE(windowVisibleAfterClose) << "the window waits for the command under the box";
  EXPECT_TRUE(processUntil([&] { return !window.isVisible(); }, 2s)) << "then it closes";
}

TEST_F(MainWindowTest, Start1ShowsRunningAndPicturesReplaceTheIdlePictureWithinASecond) {
  Camera camera;
  configure(1, camera.did());
  MainWindow& window = open();
  QTest::mouseClick(static_cast<QPushButton*>(control(1012)), Qt::LeftButton);
  ASSERT_TRUE(waitRunning(1)) << status(1).toStdString();
  const auto running = std::chrono::steady_clock::now();
  const QImage idle = VideoArea::idlePicture();
  ASSERT_TRUE(processUntil([&] { return onScreen() != idle; }, 10s));
  const auto took = std::chrono::steady_clock::now() - running;
  std::cout << "video area changed " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after Running\n";
  EXPECT_LE(took, kFirstPictureBudget);
  // One slot running fills the whole area: its corners are no longer idle. The first pictures
  // can come before the 200 ms tick counts the slot as running; the tick's new layout then
  // clears the area once, so the corners are awaited rather than read at one moment.
  ASSERT_TRUE(processUntil([&] { return window.videoArea().picturesShown(1) >= 3; }, 5s));
  // The screen shows the canvas (compared while no new picture arrives in between).
  media::VideoCanvas& canvas = window.player().canvas();
  QImage screen;
  bool matches = false;
  const auto cornersShowPictures = [&] {
    return screen.copy(0, 0, 100, 100) != idle.copy(0, 0, 100, 100) &&
           screen.copy(1000, 550, 71, 59) != idle.copy(1000, 550, 71, 59);
  };
  ASSERT_TRUE(processUntil(
      [&] {
        const uint64_t generation = canvas.generation();
        screen = onScreen();
        const QImage composed = window.videoArea().screenContent();
        if (canvas.generation() != generation) return false;
        matches = screen == composed;
        return !matches || cornersShowPictures();
      },
      10s));
  EXPECT_TRUE(matches);
  EXPECT_TRUE(cornersShowPictures());
  EXPECT_FALSE(control(1012)->isEnabled());
  EXPECT_TRUE(control(1020)->isEnabled());
  EXPECT_TRUE(control(1019)->isEnabled());
}

TEST_F(MainWindowTest, PanTiltFollowsTheSelectedSlotsIdentityAndRunningFlag) {
  Camera panTilt("HZOR-JSR-DEVSIM");
  Camera plain("ACME-CAM-01");
  Camera qdkn("QDKN1234");
  configure(1, panTilt.did());
  configure(2, plain.did());
  configure(3, qdkn.did());
  configure(4, "NOT-STARTED");
  open();
  window_->player().startChannel(1);
  window_->player().startChannel(2);
  window_->player().startChannel(3);
  ASSERT_TRUE(waitRunning(1) && waitRunning(2) && waitRunning(3));
  // The device's identity arrives after the login; wait until each slot has it.
  ASSERT_TRUE(processUntil(
      [&] {
        for (int slot = 1; slot <= 3; ++slot) {
          if (window_->player().channel(slot).identity()[0] == 0) return false;
        }
        return true;
      },
      10s));
  const struct {
    const char* entry;
    bool enabled;
  } cases[] = {
      {"Device1", true}, {"Device2", false}, {"Device3", true}, {"Device4", false}, {"Device1", true}};
  for (const auto& c : cases) {
    chooseInSelector(c.entry);
    EXPECT_EQ(panTiltEnabled(), c.enabled) << c.entry;
  }
  // Slot 1 stopped: selecting it no longer enables them.
  window_->player().stopChannel(1);
  ASSERT_TRUE(processUntil([&] { return status(1) == "Press start button to run."; }, 10s));
  chooseInSelector("Device2");
  chooseInSelector("Device1");
  EXPECT_FALSE(panTiltEnabled());
}

// Each pan/tilt button asks the selected slot's camera for its own move or preset: the camera's
// view goes the button's way, and each preset brings back the view stored under its number.
TEST_F(MainWindowTest, EachPanTiltButtonMovesTheViewOrUsesItsPreset) {
  Camera camera("HZOR-JSR-DEVSIM");
  configure(1, camera.did());
  open();
  window_->player().startChannel(1);
  ASSERT_TRUE(waitRunning(1));
  ASSERT_TRUE(processUntil([&] { return panTiltEnabled(); }, 10s));
  using devicesim::ViewPosition;
  const auto position = [&] { return camera.device().viewPosition(); };
  const auto press = [&](int id) { static_cast<QPushButton*>(control(id))->click(); };
  // Commands of one session reach the camera in order, so awaiting a move also awaits the clicks
  // before it.
  const auto movesFrom = [&](const ViewPosition& from) {
    return processUntil([&] { return !(position() == from); }, 5s);
  };
  const auto reaches = [&](const ViewPosition& expected) {
    return processUntil([&] { return position() == expected; }, 5s);
  };

  // The first two moves tell the camera's step.
  const ViewPosition home = position();
  press(1039);  // Right
  ASSERT_TRUE(movesFrom(home)) << "Right";
  const int stepX = position().x - home.x;
  EXPECT_GT(stepX, 0) << "Right moves the view right";
  EXPECT_EQ(position().y, home.y);
  const ViewPosition right = position();
  press(1038);  // Down
  ASSERT_TRUE(movesFrom(right)) << "Down";
  const int stepY = position().y - right.y;
  EXPECT_GT(stepY, 0) << "Down moves the view down";
  EXPECT_EQ(position().x, right.x);
  const ViewPosition downRight = position();
  const ViewPosition down{home.x, home.y + stepY};
  press(1040);  // Left
  EXPECT_TRUE(reaches(down)) << "Left";
  press(1037);  // Up
  EXPECT_TRUE(reaches(home)) << "Up";

  // Presets 1, 2 and 3 stored at three places, then recalled out of order.
  press(1041);  // Set preset point 1
  press(1039);
  ASSERT_TRUE(reaches(right));
  press(1044);  // Set preset point 2
  press(1038);
  ASSERT_TRUE(reaches(downRight));
  press(1046);  // Set preset point 3
  press(1040);
  ASSERT_TRUE(reaches(down));
  const struct {
    const char* name;
    int id;
    ViewPosition expected;
  } recalls[] = {
      {"Go to preset pont 1", 1042, home},
      {"Go to preset pont 3", 1045, downRight},
      {"Go to preset pont 2", 1043, right},
      {"Go to preset pont 1 again", 1042, home},
  };
  for (const auto& r : recalls) {
    press(r.id);
    EXPECT_TRUE(reaches(r.expected)) << r.name;
  }
}

TEST_F(MainWindowTest, StartAllFillsFourCellsAndDoubleClickTogglesSingleViewOutsideTheDeadBand) {
  std::vector<std::unique_ptr<Camera>> cameras;
  for (int slot = 1; slot <= 4; ++slot) {
    cameras.push_back(std::make_unique<Camera>());
    configure(slot, cameras.back()->did());
  }
  MainWindow& window = open();
  VideoArea& area = window.videoArea();
  const media::VideoLayout& layout = window.player().layout();
  // Nothing runs yet: a double-click in a quarter changes nothing.
  doubleClick(QPoint(100, 100));
  EXPECT_FALSE(layout.singleView());

  window.command(kMenuStartAll)->trigger();
  for (int slot = 1; slot <= 4; ++slot) ASSERT_TRUE(waitRunning(slot)) << slot;
  // Four cells with pictures: each slot's newest picture sits in its own cell, and each cell on
  // the screen differs from the idle picture.
  const auto inOwnCell = [&](int slot) {
    const media::CanvasFrame frame = window.player().canvas().frame();
    for (const auto& layer : frame.layers) {
      if (layer.slot == slot && layer.picture &&
          layer.rect == media::cellRect(slot, frame.width, frame.height))
        return true;
    }
    return false;
  };
  const auto fourCells = [&] {
    for (int slot = 1; slot <= 4; ++slot) {
      if (!inOwnCell(slot) || !cellHasPicture(slot)) return false;
    }
    return true;
  };
  ASSERT_TRUE(processUntil(fourCells, 15s));

  const int halfW = 1071 / 2, halfH = 609 / 2;
  // The dead band of 15 pixels either side of the centre lines chooses nothing.
  for (QPoint at : {QPoint(halfW, halfH), QPoint(halfW + 15, 100), QPoint(halfW - 15, 100),
                    QPoint(100, halfH + 15), QPoint(100, halfH - 15)}) {
    doubleClick(at);
    EXPECT_FALSE(layout.singleView()) << at.x() << "," << at.y();
  }
  // A quarter's double-click shows only that slot, over the whole area.
  doubleClick(QPoint(halfW + 16, halfH - 16));
  ASSERT_TRUE(layout.singleView());
  EXPECT_EQ(layout.selectedSlot(), 2);
  processFor(300ms);
  const uint64_t slot1Before = area.picturesDrawn(1);
  const uint64_t slot2Before = area.picturesDrawn(2);
  processFor(600ms);
  EXPECT_EQ(area.picturesDrawn(1), slot1Before) << "other slots are not drawn in single view";
  EXPECT_GT(area.picturesDrawn(2), slot2Before);
  // Anywhere, also in the dead band, leaves single view; the 2x2 layout comes back.
  doubleClick(QPoint(halfW, halfH));
  EXPECT_FALSE(layout.singleView());
  // The big picture is wiped and the four cells come back.
  const auto wholeAreaCovered = [&] {
    const media::CanvasFrame frame = window.player().canvas().frame();
    for (const auto& layer : frame.layers) {
      if (layer.rect == media::Rect{0, 0, frame.width, frame.height}) return true;
    }
    return false;
  };
  EXPECT_TRUE(processUntil([&] { return !wholeAreaCovered() && fourCells(); }, 10s));
  EXPECT_GT(area.picturesDrawn(1), slot1Before);

  // Stopping the slot shown in single view leaves single view.
  doubleClick(QPoint(100, halfH + 40));
  ASSERT_EQ(layout.selectedSlot(), 3);
  window.player().stopChannel(3);
  ASSERT_TRUE(processUntil([&] { return !layout.singleView(); }, 10s));
}

// Threads of this process.
int threadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

TEST_F(MainWindowTest, ClosingWhileFourSlotsStreamStopsRecordingsThenSessionsAndLeavesNoThread) {
  std::vector<std::unique_ptr<Camera>> cameras;
  for (int slot = 1; slot <= 4; ++slot) {
    cameras.push_back(std::make_unique<Camera>());
    configure(slot, cameras.back()->did());
  }
  MainWindow& window = open();
  processFor(100ms);
  const int threadsBefore = threadCount();
  window.player().startAll();
  for (int slot = 1; slot <= 4; ++slot) ASSERT_TRUE(waitRunning(slot)) << slot;
  // A Device Setting dialog open meanwhile, with an edit not confirmed.
  QPointer<settings_ui::DevSetting> dialog = window.onDeviceSetting();
  dialog->edit(settings_ui::DevSetting::kDidEdits[0])->setText("UNSAVED");
  recorder_.clear();

  window.close();
  processFor(50ms);
  // Recordings stop for slots 1..4 while every session is still open, then the sessions close.
  EXPECT_EQ(recorder_.stops(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(recorder_.openSessionsAtStop(), (std::vector<int>{4, 4, 4, 4}));
  for (int slot = 1; slot <= 4; ++slot) {
    const app::DeviceChannel& ch = window.player().channel(slot);
    EXPECT_EQ(ch.sessionHandle(), -1);
    EXPECT_FALSE(ch.running());
    EXPECT_FALSE(window.player().procedureRunning(slot));
    EXPECT_FALSE(ch.workerAlive(app::Worker::DataReader) || ch.workerAlive(app::Worker::ControlReader) ||
                 ch.workerAlive(app::Worker::Recording) || ch.workerAlive(app::Worker::Audio));
  }
  EXPECT_TRUE(dialog.isNull()) << "an open dialog ends unsaved";
  EXPECT_EQ(store().readDid(1), cameras[0]->did());
  for (auto& camera : cameras) {
    EXPECT_TRUE(processUntil([&] { return camera->device().activeSessions() == 0; }, 10s));
  }
  EXPECT_TRUE(processUntil([&] { return threadCount() <= threadsBefore; }, 5s))
      << threadCount() << " threads, " << threadsBefore << " before the start";
  // Nothing queued before the close reaches the window afterwards.
  const QString statusAfter = status(1);
  processFor(2500ms);
  EXPECT_EQ(status(1), statusAfter);
}

// Runs `command` and returns its standard output.
std::string commandOutput(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
  }
  return output;
}

TEST_F(MainWindowTest, ClosingWhileFourSlotsRecordLeavesEveryRecordingPlayable) {
  QTemporaryDir recordings;
  ASSERT_TRUE(recordings.isValid());
  std::vector<std::unique_ptr<Camera>> cameras;
  auto all = store().readAllSettings();
  for (int slot = 1; slot <= 4; ++slot) {
    cameras.push_back(std::make_unique<Camera>());
    const QString folder = recordings.path() + QString("/slot%1").arg(slot);
    ASSERT_TRUE(QDir().mkpath(folder));
    all[slot - 1] = {cameras.back()->did(), "letmein", "5", folder.toStdString()};
  }
  ASSERT_TRUE(store().writeAllSettings(all));
  MainWindow& window = open(std::nullopt, /*realRecorder=*/true);
  window.command(kMenuStartAll)->trigger();
  for (int slot = 1; slot <= 4; ++slot) ASSERT_TRUE(waitRunning(slot)) << slot;
  window.command(kMenuRecordAll)->trigger();
  // The selected slot's StopRec takes its Record button's place; the others' stay hidden.
  ASSERT_TRUE(processUntil([&] { return control(1021)->isVisible(); }, 5s));
  EXPECT_FALSE(control(1020)->isVisible());
  EXPECT_FALSE(control(1058)->isVisible() || control(1057)->isVisible());
  for (int slot = 1; slot <= 4; ++slot) EXPECT_TRUE(window.player().isRecording(slot)) << slot;
  // Two seconds of recording, with a key frame every two seconds from each camera.
  ASSERT_TRUE(processUntil([&] { return text(kSlotControlIds[3].recordTimeBox).startsWith("R:"); }, 5s))
      << text(kSlotControlIds[3].recordTimeBox).toStdString();
  processFor(3000ms);
  window.close();
  for (int slot = 1; slot <= 4; ++slot) EXPECT_FALSE(window.player().isRecording(slot));
  for (int slot = 1; slot <= 4; ++slot) {
    const QStringList files =
        QDir(recordings.path() + QString("/slot%1").arg(slot)).entryList({"*.mp4"}, QDir::Files);
    ASSERT_EQ(files.size(), 1) << slot;
    const std::string path = (recordings.path() + QString("/slot%1/").arg(slot) + files[0]).toStdString();
    const std::string frames = commandOutput(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
        "-of csv=p=0 '" +
        path + "'");
    EXPECT_GE(std::atoi(frames.c_str()), 25) << path << ": " << frames;
  }
}

TEST_F(MainWindowTest, ClosingWaitsForAConnectionStillRunning) {
  devicesim::FaultSettings silentLogin;
  silentLogin.noChallenge = true;  // the connection procedure waits up to 10 s for the login
  Camera camera("HZOR-JSR-DEVSIM", silentLogin);
  configure(1, camera.did());
  MainWindow& window = open();
  window.player().startChannel(1);
  ASSERT_TRUE(processUntil([&] { return status(1) == "Stream Data Ready..."; }, 10s))
      << status(1).toStdString();
  const app::DeviceChannel& ch = window.player().channel(1);
  ASSERT_TRUE(window.player().procedureRunning(1));
  window.close();
  EXPECT_FALSE(window.player().procedureRunning(1))
      << "the connection thread ended before the close returned";
  EXPECT_EQ(ch.sessionHandle(), -1);
  EXPECT_FALSE(ch.workerAlive(app::Worker::DataReader) || ch.workerAlive(app::Worker::ControlReader));
  EXPECT_TRUE(processUntil([&] { return camera.device().activeSessions() == 0; }, 10s));
}

}  // namespace
}  // namespace voxa::gui
