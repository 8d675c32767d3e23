// The main window's controls: id, kind, caption and place in dialog units (left, top, width,
// height), drawn at 1.5 pixels per unit.
#pragma once

#include <array>

#include "protocol/commands.h"

namespace voxa::gui {

// The kind decides which widget buildControls() creates. A HiddenButton is a push button that
// starts invisible, and a DropDown takes its closed height from Qt instead of the table.
enum class ControlKind { DropDown, ReadOnlyEdit, Button, HiddenButton, GroupBox, VideoArea };

struct ControlSpec {
  int id;  // negative for the group box that has no id
  ControlKind kind;
  const char* caption;
  // Relative to the client area; a width of 42 units becomes 63 pixels.
  int left, top, width, height;
};

// Serves as a key in the window's control map like the real ids, so it must differ from them.
constexpr int kPtzGroupId = -1;
constexpr int kVideoFrame = 1083;
// The area lies inside the frame: 143 to 857 across within 139 to 861, and 7 to 413 down within 0
// to 419.
constexpr int kVideoAreaId = 1051;

// Main window size in dialog units; the client area below the menu bar.
constexpr int kWindowWidthUnits = 873;
// Includes the status bar: 468 units are 702 pixels, which leaves 680 for the client area. The
// lowest boxes end at 439 + 14 = 453 units, or 679.5 pixels, so there is no room for another row.
constexpr int kWindowHeightUnits = 468;
// Used both to shorten the client area and to fix the bar's height, so the two stay in step.
constexpr int kStatusBarHeight = 22;  // pixels

// The count must match the rows. A larger one would add zeroed entries, which read as extra
// DropDown controls with id 0 and would replace the window's selector. Rows with the same place,
// such as Start1 to Start4, rely on the window showing one slot's buttons at a time.
constexpr std::array<ControlSpec, 47> kControls = {{
    {1085, ControlKind::DropDown, "", 19, 24, 86, 62},
    {1048, ControlKind::ReadOnlyEdit, "", 19, 47, 93, 14},
    {1012, ControlKind::Button, "Start1", 19, 71, 42, 17},
    {1052, ControlKind::Button, "Start2", 19, 71, 42, 17},
    {1056, ControlKind::Button, "Start3", 19, 71, 42, 17},
    {1061, ControlKind::Button, "Start4", 19, 71, 42, 17},
    {1013, ControlKind::Button, "Stop1", 70, 71, 42, 17},
    {1072, ControlKind::Button, "Stop2", 70, 71, 42, 17},
    {1073, ControlKind::Button, "Stop3", 70, 71, 42, 17},
    {1082, ControlKind::Button, "Stop4", 70, 71, 42, 17},
    {1020, ControlKind::Button, "Record1", 19, 97, 42, 17},
    {1057, ControlKind::Button, "Record2", 19, 97, 42, 17},
    {1059, ControlKind::Button, "Record3", 19, 97, 42, 17},
    {1062, ControlKind::Button, "Record4", 19, 97, 42, 17},
    {1021, ControlKind::HiddenButton, "StopRec1", 19, 97, 42, 17},
    {1058, ControlKind::HiddenButton, "StopRec2", 19, 97, 42, 17},
    {1060, ControlKind::HiddenButton, "StopRec3", 19, 97, 42, 17},
    {1063, ControlKind::HiddenButton, "StopRec4", 19, 97, 42, 17},
    {1019, ControlKind::Button, "Snapshot1", 70, 97, 42, 17},
    {1022, ControlKind::Button, "Snapshot2", 70, 97, 42, 17},
    {1023, ControlKind::Button, "Snapshot3", 70, 97, 42, 17},
    {1024, ControlKind::Button, "Snapshot4", 70, 97, 42, 17},
    {kPtzGroupId, ControlKind::GroupBox, "PTZ control", 9, 185, 122, 227},
    {1037, ControlKind::Button, "Up", 53, 198, 31, 17},
    {1038, ControlKind::Button, "Down", 53, 236, 31, 17},
    {1040, ControlKind::Button, "Left", 21, 218, 31, 17},
    {1039, ControlKind::Button, "Right", 85, 218, 31, 17},
    {1042, ControlKind::Button, "Go to preset pont 1", 27, 264, 82, 17},
    {1043, ControlKind::Button, "Go to preset pont 2", 27, 288, 82, 17},
    {1045, ControlKind::Button, "Go to preset pont 3", 27, 312, 82, 17},
    {1041, ControlKind::Button, "Set preset point 1", 27, 338, 83, 17},
    {1044, ControlKind::Button, "Set preset point 2", 27, 362, 83, 17},
    {1046, ControlKind::Button, "Set preset point 3", 27, 386, 83, 17},
    {kVideoFrame, ControlKind::GroupBox, "", 139, 0, 722, 419},
    {kVideoAreaId, ControlKind::VideoArea, "", 143, 7, 714, 406},
    {1084, ControlKind::ReadOnlyEdit, "", 143, 422, 196, 14},
    {1086, ControlKind::ReadOnlyEdit, "", 511, 422, 190, 14},
    {1087, ControlKind::ReadOnlyEdit, "", 143, 439, 196, 14},
    {1088, ControlKind::ReadOnlyEdit, "", 511, 439, 190, 14},
    {1074, ControlKind::ReadOnlyEdit, "", 339, 422, 37, 14},
    {1076, ControlKind::ReadOnlyEdit, "", 701, 422, 37, 14},
    {1078, ControlKind::ReadOnlyEdit, "", 339, 439, 37, 14},
    {1080, ControlKind::ReadOnlyEdit, "", 701, 439, 37, 14},
    {1075, ControlKind::ReadOnlyEdit, "", 377, 422, 118, 14},
    {1077, ControlKind::ReadOnlyEdit, "", 739, 422, 118, 14},
    {1079, ControlKind::ReadOnlyEdit, "", 377, 439, 118, 14},
    {1081, ControlKind::ReadOnlyEdit, "", 739, 439, 118, 14},
}};

// Each slot's own controls (index 0 is slot 1). The five buttons of all slots share one place in
// the panel; the three boxes lie under the slot's quarter of the video area.
struct SlotControlIds {
  // These ids must name Button or HiddenButton rows of kControls, since the window looks them up
  // without a check and casts some of them to push buttons.
  int start, stop, record, stopRec, snapshot;
  // These must name ReadOnlyEdit rows, because the window casts them to line edits.
  int statusBox, recordTimeBox, statisticsBox;
};

// Row order is what ties a row to its slot, at slot - 1. The ids follow no even step (the stop
// buttons are 1013, 1072, 1073, 1082), so they cannot be computed from the slot number.
constexpr std::array<SlotControlIds, 4> kSlotControlIds = {{
    {1012, 1013, 1020, 1021, 1019, 1084, 1074, 1075},
    {1052, 1072, 1057, 1058, 1022, 1086, 1076, 1077},
    {1056, 1073, 1059, 1060, 1023, 1087, 1078, 1079},
    {1061, 1082, 1062, 1063, 1024, 1088, 1080, 1081},
}};

// The ten pan/tilt buttons and what each asks of the selected slot's device.
struct PanTiltButton {
  // Must be a Button row of kControls; the same list is used to connect the buttons and to enable
  // or disable them together.
  int id;
  protocol::PtzCommand command;
};

// The ids do not run in step with the actions: 1040 is Left and 1039 Right, and preset 3 is
// reached by 1045 while 1044 sets preset 2. Check the caption in kControls when changing a row.
constexpr std::array<PanTiltButton, 10> kPanTiltButtons = {{
    {1037, protocol::panTiltMove(protocol::PanTiltDirection::Up)},
    {1038, protocol::panTiltMove(protocol::PanTiltDirection::Down)},
    {1040, protocol::panTiltMove(protocol::PanTiltDirection::Left)},
    {1039, protocol::panTiltMove(protocol::PanTiltDirection::Right)},
    {1042, protocol::panTiltPreset(protocol::PresetUse::GoTo, 1)},
    {1043, protocol::panTiltPreset(protocol::PresetUse::GoTo, 2)},
    {1045, protocol::panTiltPreset(protocol::PresetUse::GoTo, 3)},
    {1041, protocol::panTiltPreset(protocol::PresetUse::Set, 1)},
    {1044, protocol::panTiltPreset(protocol::PresetUse::Set, 2)},
    {1046, protocol::panTiltPreset(protocol::PresetUse::Set, 3)},
}};

// Shows the stored DID of the slot whose buttons are on the panel; selectSlot() rewrites it.
constexpr int kDidBox = 1048;
constexpr int kDeviceSelector = 1085;

// Menu commands.
constexpr int kMenuStartAll = 32777;
// Menu ids are keys for finding an action again and are stored as its data. They do not set the
// order of the entries, which is the order of the calls in buildMenu().
constexpr int kMenuStopAll = 32773;
constexpr int kMenuDeviceSetting = 32771;
constexpr int kMenuRecordAll = 32774;
constexpr int kMenuStopRecAll = 32775;
constexpr int kMenuSnapshotAll = 32776;
constexpr int kCommandAbout = 16;

}  // namespace voxa::gui
