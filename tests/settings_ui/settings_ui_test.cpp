// The Device Setting dialog and its folder picker as real widgets over a real settings store in a
// temporary folder: what the dialog loads, what typing can and cannot put in, what OK and Cancel
// write, the limit message, and the folder browser's title and status line.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <filesystem>
#include <memory>

#include "qt_test_support.h"
#include "settings_ui/dev_setting.h"
#include "settings_ui/folder_dialog.h"

namespace voxa::settings_ui {
namespace {

using namespace std::chrono_literals;
using voxa::settings::ChannelSettings;
using voxa::settings::SettingsStore;

// Drives the Device Setting dialog and the folder picker with real mouse and key events and
// compares the outcome with what a settings store over a temporary folder reads back. The
// fixture's write puts four channel settings into that folder, open shows a dialog over a new
// store on it, and two hooks collect message texts and accepted DIDs in the fixture. Tests that
// need stored values therefore write before they open. The picker tests run a modal browser:
// whatever should happen inside it has to be scheduled before browse is called, because that call
// returns when the browser has ended.
class DevSettingTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so no test works on a folder that
  // was not created.
  void SetUp() override { ASSERT_TRUE(folder_.isValid()); }

  // Each call makes a new store object over the same folder, so writes and later reads in a test
  // meet through the folder and not through a shared object.
  SettingsStore store() const { return SettingsStore(folder_.path().toStdString()); }
  void write(const std::array<ChannelSettings, 4>& all) { ASSERT_TRUE(store().writeAllSettings(all)); }

  // A dialog over the test's store, shown, with its messages and accepted DIDs noted.
  DevSetting* open() {
    DevSettingHooks hooks;
    hooks.messageBox = [this](const QString& text) { messages_.push_back(text); };
    // Both hooks capture the fixture, so a dialog must not outlive it; TearDown deletes those
    // still open.
    hooks.accepted = [this](const std::array<std::string, 4>& dids) { acceptedDids_.push_back(dids); };
    auto* dialog = new DevSetting(store(), hooks);
    dialog_ = dialog;
    // The guarded pointers turn null when a dialog deletes itself after closing, which lets tests
    // close dialogs freely without TearDown deleting them twice.
    opened_.emplace_back(dialog);
    dialog->show();
    return dialog;
  }
  void TearDown() override {
    // For a dialog that is already gone, data() is null and the delete does nothing.
    for (const auto& dialog : opened_) delete dialog.data();
  }

  static void click(DevSetting* dialog, int id) {
    // The cast is unchecked, so the id must belong to a push button. Without a position the click
    // goes to the button's centre.
    QTest::mouseClick(static_cast<QPushButton*>(dialog->control(id)), Qt::LeftButton);
  }

  QTemporaryDir folder_;
  QPointer<DevSetting> dialog_;  // the last one opened
  std::vector<QPointer<DevSetting>> opened_;
  std::vector<QString> messages_;
  std::vector<std::array<std::string, 4>> acceptedDids_;
};

// Slot 2 is empty throughout to bring out the store's defaults. Slot 4's DID is two spaces, which
// is not empty and has to survive loading and saving untrimmed.
std::array<ChannelSettings, 4> sample() {
  return {ChannelSettings{"DEV-ONE", "code one", "15", "/tmp/one"}, ChannelSettings{"", "", "", ""},
          ChannelSettings{"DEV-THREE", "c3", "7", "/tmp/three"},
          ChannelSettings{"  ", "code four", "60", "/tmp/four"}};
}

TEST_F(DevSettingTest, OpensWithTheStoredTextsDefaultsAndAMaskedCode) {
  write(sample());
  DevSetting* dialog = open();
  EXPECT_EQ(dialog->windowTitle(), "Device Setting");
  EXPECT_EQ(dialog->parent(), nullptr) << "no owner window";
  EXPECT_EQ(dialog->size(), QSize(941, 492));
  const auto expected = store().readAllSettings();  // slot 2's empty texts come back as defaults
  // The id arrays map a zero-based slot index to a control id, and edit() turns that id into its
  // line edit. The same index therefore picks matching fields and stored settings.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(dialog->edit(DevSetting::kDidEdits[i])->text().toStdString(), expected[i].did);
    EXPECT_EQ(dialog->edit(DevSetting::kCodeEdits[i])->text().toStdString(), expected[i].password);
    EXPECT_EQ(dialog->edit(DevSetting::kMinutesEdits[i])->text().toStdString(), expected[i].recTime);
    EXPECT_EQ(dialog->edit(DevSetting::kPathEdits[i])->text().toStdString(), expected[i].saveFilePath);
    EXPECT_EQ(dialog->edit(DevSetting::kCodeEdits[i])->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(dialog->edit(DevSetting::kPathEdits[i])->isReadOnly());
    EXPECT_FALSE(dialog->edit(DevSetting::kDidEdits[i])->isReadOnly());
  }
  // Index 1 is slot 2, stored with four empty texts. Its minutes come back as 60 and its path as
  // the Documents folder under the fake home, while the empty DID stays empty.
  EXPECT_EQ(dialog->edit(DevSetting::kMinutesEdits[1])->text(), "60");
  EXPECT_EQ(dialog->edit(DevSetting::kPathEdits[1])->text().toStdString(),
            (std::filesystem::path(testing::fakeHome()) / "Documents").string());
  EXPECT_EQ(dialog->edit(DevSetting::kDidEdits[1])->text(), "");
}

// Points at one of the dialog's id arrays, so a single table can cover DIDs, codes and minutes;
// slotIndex counts from zero.
struct TypingCase {
  int slotIndex;
  const std::array<int, 4>* edits;
  QString typed;
  QString shown;
};

TEST_F(DevSettingTest, TypingStopsAtTheLimitsAndMinutesTakeDigitsOnly) {
  DevSetting* dialog = open();
  // The 26 letters stop after Q, the 17th; 40 x's stop at 33. In the minutes a refused character
  // is dropped and typing goes on, so "a1b" leaves "1" and "-5" leaves "5".
  const TypingCase cases[] = {
      {0, &DevSetting::kDidEdits, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMNOPQ"},
      {3, &DevSetting::kDidEdits, "short", "short"},
      {1, &DevSetting::kCodeEdits, QString(40, 'x'), QString(33, 'x')},
      {2, &DevSetting::kMinutesEdits, "123", "12"},
      {0, &DevSetting::kMinutesEdits, "a1b", "1"},
      {1, &DevSetting::kMinutesEdits, "-5", "5"},
  };
  for (const TypingCase& c : cases) {
    QLineEdit* field = dialog->edit((*c.edits)[c.slotIndex]);
    // The field may open with a loaded text. Minutes of "60" would already fill both places and
    // keep the typed digits out.
    field->clear();
    field->setFocus();
    // Sends a key event per character, so the field's typing limits apply. setText, used in other
    // tests, can put in a longer text.
    QTest::keyClicks(field, c.typed);
    EXPECT_EQ(field->text(), c.shown) << c.typed.toStdString();
  }
}

TEST_F(DevSettingTest, AStoredTextOverTheLimitIsShownWholeCanBeShortenedButNotLengthened) {
  auto all = sample();
  // Four more than the 17 that typing allows, as a settings file may hold.
  all[2].did = "ABCDEFGHIJKLMNOPQRSTU";  // 21 characters
  write(all);
  DevSetting* dialog = open();
  QLineEdit* did = dialog->edit(DevSetting::kDidEdits[2]);
  EXPECT_EQ(did->text(), "ABCDEFGHIJKLMNOPQRSTU");
  did->setFocus();
  // Moves the cursor to the end without selecting. With the text selected, the next key would
  // replace it instead of adding to it.
  did->end(false);
  QTest::keyClick(did, Qt::Key_Z);
  EXPECT_EQ(did->text(), "ABCDEFGHIJKLMNOPQRSTU");
  // Takes the text from 21 to 20 characters, still over the limit: shortening has to work even
  // before the text fits.
  QTest::keyClick(did, Qt::Key_Backspace);
  EXPECT_EQ(did->text(), "ABCDEFGHIJKLMNOPQRST");
}

TEST_F(DevSettingTest, OkWritesEveryTextAsTypedAndHandsOverTheDids) {
  write(sample());
  DevSetting* dialog = open();
  // Spaces on both sides show whether anything on the way to the store or the hook trims the text.
  dialog->edit(DevSetting::kDidEdits[1])->setText("  new-2 ");
  dialog->edit(DevSetting::kCodeEdits[1])->setText(" pw 2 ");
  // "0" here and "99" below are both stored as they stand; OK checks the length of the minutes,
  // not their value.
  dialog->edit(DevSetting::kMinutesEdits[1])->setText("0");
  dialog->edit(DevSetting::kDidEdits[0])->setText("");
  dialog->edit(DevSetting::kMinutesEdits[3])->setText("99");
  click(dialog, DevSetting::kOkButton);

  EXPECT_TRUE(messages_.empty());
  ASSERT_EQ(acceptedDids_.size(), 1u);
  // The DIDs arrive in slot order, edited or not: slot 1 was cleared, slot 3 is untouched and slot
  // 4 keeps its two spaces.
  EXPECT_EQ(acceptedDids_[0], (std::array<std::string, 4>{"", "  new-2 ", "DEV-THREE", "  "}));
  // The dialog may be hidden now and deleted later by the event loop, so either state counts as
  // closed.
  EXPECT_TRUE(dialog_.isNull() || !dialog_->isVisible()) << "OK closes the dialog";
  const auto stored = store().readAllSettings();
  EXPECT_EQ(stored[0].did, "");
  EXPECT_EQ(stored[1].did, "  new-2 ");
  EXPECT_EQ(stored[1].password, " pw 2 ");
  EXPECT_EQ(stored[1].recTime, "0");
  EXPECT_EQ(stored[3].recTime, "99");
  // Slots 3 and 4 were not edited here, or only in their minutes; saving must put their other
  // texts back unchanged.
  EXPECT_EQ(stored[2].saveFilePath, "/tmp/three");
  EXPECT_EQ(stored[3].password, "code four");

  // A new dialog shows what was written.
  DevSetting* again = open();
  EXPECT_EQ(again->edit(DevSetting::kDidEdits[1])->text(), "  new-2 ");
  EXPECT_EQ(again->edit(DevSetting::kCodeEdits[1])->text(), " pw 2 ");
}

TEST_F(DevSettingTest, OkWithATextOverItsLimitWritesShowsTheLimitAndStaysOpen) {
  struct Case {
    const std::array<int, 4>* edits;
    QString text;
    QString message;
  };
  // Each text is one character over its limit: 18 against 17, 34 against 33 and 3 against 2. The
  // message names the limit, not the length entered.
  const Case cases[] = {
      {&DevSetting::kDidEdits, QString(18, 'D'), "Enter no more than 17 characters."},
      {&DevSetting::kCodeEdits, QString(34, 'c'), "Enter no more than 33 characters."},
      {&DevSetting::kMinutesEdits, "120", "Enter no more than 2 characters."},
  };
  for (const Case& c : cases) {
    // Puts slot 4 back to its sample texts, since the previous turn saved an edited value there.
    write(sample());
    messages_.clear();
    DevSetting* dialog = open();
    dialog->edit((*c.edits)[3])->setText(c.text);  // as a longer stored value would arrive
    click(dialog, DevSetting::kOkButton);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], c.message);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(acceptedDids_.empty());
    // The values are written all the same, as typed.
    const auto stored = store().readAllSettings();
    // Comparing the array's address tells which kind of field this case edits, and so which stored
    // member to read.
    const std::string written = c.edits == &DevSetting::kDidEdits    ? stored[3].did
                                : c.edits == &DevSetting::kCodeEdits ? stored[3].password
                                                                     : stored[3].recTime;
    EXPECT_EQ(written, c.text.toStdString());
    // Shortened, OK closes it.
    dialog->edit((*c.edits)[3])->setText("1");
    click(dialog, DevSetting::kOkButton);
    // The count is still 1 from the first press, so the second OK raised no further message.
    EXPECT_EQ(messages_.size(), 1u);
    EXPECT_EQ(acceptedDids_.size(), 1u);
    // The next turn expects no accepted DIDs after its refused OK, so this turn's entry has to go.
    acceptedDids_.clear();
  }
}

TEST_F(DevSettingTest, CancelAndClosingWriteNothing) {
  write(sample());
  const auto before = store().readAllSettings();
  for (const bool viaCancel : {true, false}) {
    DevSetting* dialog = open();
    dialog->edit(DevSetting::kDidEdits[0])->setText("CHANGED");
    dialog->edit(DevSetting::kCodeEdits[2])->setText("changed");
    dialog->edit(DevSetting::kMinutesEdits[3])->setText("5");
    if (viaCancel) {
      click(dialog, DevSetting::kCancelButton);
    } else {
      dialog->close();
    }
    // Deletion happens in the event loop after closing; without this time the guarded pointer
    // could still point at the hidden dialog.
    testing::processFor(50ms);
    EXPECT_TRUE(dialog_.isNull()) << "the dialog is gone";
    EXPECT_TRUE(acceptedDids_.empty());
    const auto after = store().readAllSettings();
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(after[i].did, before[i].did);
      EXPECT_EQ(after[i].password, before[i].password);
      EXPECT_EQ(after[i].recTime, before[i].recTime);
    }
  }
}

TEST_F(DevSettingTest, EachNewDialogOpensOffsetFromTheOpenOnes) {
  const QPoint step = DevSetting::kCascadeStep;
  DevSetting* first = open();
  DevSetting* second = open();
  EXPECT_EQ(second->pos(), first->pos() + step);
  DevSetting* third = open();
  // The first dialog holds the starting place and the second the place one step on, so the third
  // lands two steps away.
  EXPECT_EQ(third->pos(), first->pos() + 2 * step);
  second->close();
  // Lets the closed dialog disappear, so that its place counts as free when the next one opens.
  testing::processFor(20ms);
  DevSetting* fourth = open();
  EXPECT_EQ(fourth->pos(), first->pos() + step) << "the place the closed one left";
  EXPECT_NE(fourth->pos(), third->pos());
}

TEST(DevSettingCascade, StepsDownAndRightAndStartsAgainAtTheTopLeft) {
  // A 600 by 400 dialog fits this area with its top left corner at most at (400, 300).
  const QRect area(0, 0, 1000, 700);
  const QSize size(600, 400);
  const QPoint step = DevSetting::kCascadeStep;
  // From (390, 290) just 10 pixels remain to the right and below, so the next step leaves the area
  // and the search restarts at (0, 0), or one step on if that is taken too. The 1200 wide dialog
  // can never fit the width; its height ends at 150 + 400 = 550, so it may still step.
  const struct {
    const char* name;
    QPoint proposed;
    QSize size;
    std::vector<QPoint> taken;
    QPoint expected;
  } cases[] = {
      {"none open", {200, 150}, size, {}, {200, 150}},
      {"one on the spot", {200, 150}, size, {{200, 150}}, QPoint(200, 150) + step},
      {"a moved one nearby counts", {200, 150}, size, {{205, 140}}, QPoint(200, 150) + step},
      {"one a step away is clear", {200, 150}, size, {QPoint(200, 150) + step}, {200, 150}},
      {"two stacked", {200, 150}, size, {{200, 150}, QPoint(200, 150) + step}, QPoint(200, 150) + 2 * step},
      {"past the bottom: top left", {390, 290}, size, {{390, 290}}, {0, 0}},
      {"top left taken too", {390, 290}, size, {{390, 290}, {0, 0}}, step},
      {"wider than the area: only the height counts",
       {-100, 150},
       QSize(1200, 400),
       {{-100, 150}},
       QPoint(-100, 150) + step},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DevSetting::cascadePosition(c.proposed, c.size, c.taken, area), c.expected) << c.name;
}

// Runs `inside` once the browser of `picker` is up, on the browser's own event loop.
int browseWith(FolderDialog& picker, const std::function<void(FolderBrowser&)>& inside) {
  // The zero timer fires once browse() runs an event loop. `inside` is copied into the callback,
  // while the picker is held by reference and stays alive because its browse() has not returned.
  QTimer::singleShot(0, [&picker, inside] {
    ASSERT_TRUE(testing::processUntil([&] { return picker.browserWindow() != nullptr; }, 5s));
    inside(*picker.browserWindow());
  });
  return picker.browse();
}

TEST(FolderDialog, StatusLineShowsUpTo35CharactersThenCutsWithDots) {
  // 35 characters pass whole and 36 are cut to 35 plus three dots. The long path has 39
  // characters, so its last four, "door", give way to the dots.
  const struct {
    QString path;
    QString shown;
  } cases[] = {
      {"", ""},
      {"/tmp", "/tmp"},
      {QString(35, 'a'), QString(35, 'a')},
      {QString(36, 'b'), QString(35, 'b') + "..."},
      {"/home/someone/Videos/cameras/front-door", "/home/someone/Videos/cameras/front-..."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FolderDialog::shortenedForStatus(c.path), c.shown) << c.path.toStdString();
}

TEST(FolderDialog, BrowserOpensAtTheInitialFolderAndReportsTheChoice) {
  QTemporaryDir base;
  ASSERT_TRUE(base.isValid());
  // A folder whose path is longer than the status line.
  QString initial = base.path() + "/recordings-of-the-front-door";
  const QString other = base.path() + "/snapshots";
  ASSERT_TRUE(QDir().mkpath(initial) && QDir().mkpath(other));
  // The temporary folder's own length differs between machines. The added name brings 29
  // characters, and this makes sure the total is long enough to be cut.
  ASSERT_GT(initial.size(), 35);

  FolderDialog picker(initial, 1, nullptr);
  QString titleSeen, initialStatus, changedStatus;
  // The callback runs inside browse() and stores what it saw in locals, which are checked after
  // the browser has closed.
  const int chosen = browseWith(picker, [&](FolderBrowser& browser) {
    titleSeen = browser.findChild<QLabel*>("title")->text();
    initialStatus = browser.statusText();
    EXPECT_EQ(browser.selectedPath(), QDir::toNativeSeparators(initial));
    ASSERT_TRUE(browser.selectPath(other));
    changedStatus = browser.statusText();
    browser.accept();
  });
  EXPECT_EQ(titleSeen, "Your choice is:");
  EXPECT_EQ(initialStatus, initial.left(35) + "...");
  EXPECT_EQ(changedStatus, FolderDialog::shortenedForStatus(QDir::toNativeSeparators(other)));
  EXPECT_EQ(chosen, FolderDialog::kResultOk);
  EXPECT_EQ(picker.selectedPath(), QDir::toNativeSeparators(other));

  FolderDialog cancelled(initial, 1, nullptr);
  EXPECT_EQ(browseWith(cancelled, [&](FolderBrowser& browser) { browser.reject(); }),
            FolderDialog::kResultCancel);
}

// A folder tree in a temporary folder: "many" holds 150 empty folders, one of which leads on to
// "inner/deep"; "empty" holds only a file; "withsub" one folder; "file.txt" is a file.
class FolderPickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base_.isValid());
    // Pads the number to three digits, giving f000 to f149, so that sorting by name matches
    // counting order.
    for (int i = 0; i < 150; ++i)
      ASSERT_TRUE(QDir().mkpath(path(QString("many/f%1").arg(i, 3, 10, QChar('0')))));
    // many/f120 exists by now; mkpath accepts that and adds the two levels below it.
    ASSERT_TRUE(QDir().mkpath(path("many/f120/inner/deep")));
    ASSERT_TRUE(QDir().mkpath(path("empty")) && QDir().mkpath(path("withsub/child")));
    for (const char* file : {"empty/note.txt", "file.txt"}) {
      // Opening for writing creates the file, and it closes when f goes out of scope.
      QFile f(path(file));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
  }
  QString path(const QString& relative) const {
    return QDir::toNativeSeparators(base_.path() + "/" + relative);
  }

  // The browser's parts.
  static QTreeView* tree(FolderBrowser& b) { return b.tree(); }
  static QLineEdit* pathField(FolderBrowser& b) { return b.findChild<QLineEdit*>("path"); }
  static QLabel* message(FolderBrowser& b) { return b.findChild<QLabel*>("message"); }
  static void pressOk(FolderBrowser& b) {
    QTest::mouseClick(b.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok), Qt::LeftButton);
  }
  // The tree's row of `folder` after selecting it.
  static QModelIndex indexOf(FolderBrowser& b, const QString& folder) {
    // Finding a row also selects it, so a test that needs another selection afterwards must select
    // again. A folder that cannot be selected gives an invalid index.
    if (!b.selectPath(folder)) return {};
    return b.tree()->currentIndex();
  }
  // The selected row lies wholly inside the tree's visible area.
  static bool selectionInView(FolderBrowser& b) {
    // The rectangle is in viewport coordinates and is not valid for a row that is not shown, for
    // instance under a closed parent.
    const QRect row = b.tree()->visualRect(b.tree()->currentIndex());
    return row.isValid() && b.tree()->viewport()->rect().contains(row);
  }

  QTemporaryDir base_;
};

TEST_F(FolderPickerTest, OpensWithTheInitialFolderSelectedAndInView) {
  // Covers a folder nested below a long list, the last of 150 siblings and a folder near the top
  // level.
  for (const QString& initial : {path("many/f120/inner"), path("many/f149"), path("withsub")}) {
    SCOPED_TRACE(initial.toStdString());
    FolderDialog picker(initial, 1, nullptr);
    bool inView = false, stillInView = false;
    QString selected, field;
    browseWith(picker, [&](FolderBrowser& b) {
      ASSERT_TRUE(testing::processUntil([&] { return b.isVisible(); }, 5s));
      testing::processFor(300ms);  // whatever loads late has loaded
      inView = selectionInView(b);
      selected = b.selectedPath();
      field = pathField(b) ? pathField(b)->text() : QString();
      // Losing 100 pixels of height can push a row near the bottom out of sight; the tree has to
      // keep the selection visible.
      b.resize(b.width(), b.height() - 100);
      testing::processFor(50ms);
      stillInView = selectionInView(b);
      b.reject();
    });
    EXPECT_EQ(selected, initial);
    EXPECT_EQ(field, initial) << "the path field shows the selection";
    EXPECT_TRUE(inView);
    EXPECT_TRUE(stillInView);
  }
}

TEST_F(FolderPickerTest, ArrowsOnlyWhereThereAreSubfoldersAndFoldersLoadWhenOpened) {
  FolderBrowser b("Your choice is:", nullptr);
  b.show();
  const struct {
    QString folder;
    bool arrow;
  } cases[] = {
      {path("empty"), false},         {path("withsub"), true},   {path("many"), true},
      {path("many/f001"), false},     {path("many/f120"), true}, {path("many/f120/inner/deep"), false},
      {path("withsub/child"), false},
  };
  const QString fresh = path("withsub");
  const QModelIndex unopened = indexOf(b, fresh);
  ASSERT_TRUE(unopened.isValid());
  EXPECT_FALSE(tree(b)->isExpanded(unopened));
  // The row count is zero although withsub has a child: the arrow comes from hasChildren, and the
  // children are listed on opening.
  EXPECT_EQ(tree(b)->model()->rowCount(unopened), 0) << "nothing listed before it is opened";
  for (const auto& c : cases) {
    const QModelIndex index = indexOf(b, c.folder);
    ASSERT_TRUE(index.isValid()) << c.folder.toStdString();
    testing::processFor(20ms);
    EXPECT_EQ(tree(b)->model()->hasChildren(index), c.arrow) << c.folder.toStdString();
  }
  tree(b)->expand(indexOf(b, path("many")));
  EXPECT_EQ(tree(b)->model()->rowCount(indexOf(b, path("many"))), 150);
  // The folder holds just note.txt, so a valid first row would mean that files are listed.
  const QModelIndex file = tree(b)->model()->index(0, 0, indexOf(b, path("empty")));
  EXPECT_FALSE(file.isValid()) << "files are not listed";
}

TEST_F(FolderPickerTest, TreeStandsStillWhileOtherProgramsChangeFolders) {
  FolderBrowser b("Your choice is:", nullptr);
  b.show();
  ASSERT_TRUE(b.selectPath(path("many/f060")));
  testing::processFor(300ms);
  const QModelIndex many = indexOf(b, path("many"));
  // Looking up "many" moved the selection there, so f060 is selected again before its position is
  // noted.
  ASSERT_TRUE(b.selectPath(path("many/f060")));
  const int rows = tree(b)->model()->rowCount(many);
  const QRect before = tree(b)->visualRect(tree(b)->currentIndex());
  // The later click goes to this point, which must lie inside the visible area to hit a row.
  ASSERT_TRUE(tree(b)->viewport()->rect().contains(before.center()));
  // Another program adds folders above the pointer and removes one.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(QDir().mkpath(path(QString("many/a%1").arg(i))));
  // The new a0 to a19 sort before f060 and f001 does too, so a tree that followed the disk would
  // move the row down by 19.
  ASSERT_TRUE(QDir(path("many/f001")).removeRecursively());
  testing::processFor(500ms);
  EXPECT_EQ(tree(b)->model()->rowCount(many), rows);
  EXPECT_EQ(tree(b)->visualRect(tree(b)->currentIndex()), before);
  // A click lands on the folder that was under the pointer.
  tree(b)->selectionModel()->clearCurrentIndex();
  // The current row was cleared just before, so the selection checked next has to come from this
  // click.
  QTest::mouseClick(tree(b)->viewport(), Qt::LeftButton, {}, before.center());
  EXPECT_EQ(b.selectedPath(), path("many/f060"));
}

TEST_F(FolderPickerTest, TypedOrPastedPathIsCheckedBeforeOk) {
  // Accepted paths may carry a trailing slash or surrounding spaces, and the chosen path comes
  // back without them. Refused ones differ in their message: missing, a file, relative or empty.
  const struct {
    QString typed;
    QString chosen;   // empty: refused
    QString message;  // part of the message shown when refused
  } cases[] = {
      {path("many/f120/inner"), path("many/f120/inner"), ""},
      {base_.path() + "/withsub/child/", path("withsub/child"), ""},
      {"  " + path("empty") + " ", path("empty"), ""},
      {path("missing/folder"), "", "does not exist"},
      {path("file.txt"), "", "is not a folder"},
      {"relative/folder", "", "full path"},
      {"", "", "Enter a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed.toStdString());
    // Starts in a folder that is no case's expected choice, so falling back to the starting
    // selection would show as a failure.
    FolderDialog picker(path("withsub"), 1, nullptr);
    QString shown;
    bool openAfterRefusal = false;
    const int result = browseWith(picker, [&](FolderBrowser& b) {
      QLineEdit* field = pathField(b);
      ASSERT_NE(field, nullptr);
      ASSERT_NE(message(b), nullptr);
      EXPECT_FALSE(field->isReadOnly());
      field->clear();
      QApplication::clipboard()->setText(c.typed);
      field->setFocus();
      QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
      EXPECT_EQ(field->text(), c.typed) << "pasted";
      pressOk(b);
      // An accepted path has ended the browser, so there is nothing left to correct.
      if (!c.chosen.isEmpty()) return;
      shown = message(b)->text();
      // Noted before the correction, while the refusal is still the browser's latest answer.
      openAfterRefusal = b.isVisible() && b.result() != QDialog::Accepted;
      // Lets the refused cases end with OK as well, which is why the result below is the same for
      // all cases.
      field->setText(path("withsub/child"));  // corrected, OK takes it
      pressOk(b);
    });
    EXPECT_EQ(result, FolderDialog::kResultOk);
    if (c.chosen.isEmpty()) {
      EXPECT_TRUE(openAfterRefusal);
      EXPECT_TRUE(shown.contains(c.message)) << shown.toStdString();
      EXPECT_EQ(picker.selectedPath(), path("withsub/child"));
    } else {
      EXPECT_EQ(picker.selectedPath(), c.chosen);
    }
  }
}

TEST_F(FolderPickerTest, ChoosingInTheTreeFillsThePathField) {
  FolderBrowser b("Your choice is:", nullptr);
  b.show();
  ASSERT_NE(pathField(b), nullptr);
  ASSERT_TRUE(b.selectPath(path("many/f120/inner/deep")));
  EXPECT_EQ(pathField(b)->text(), path("many/f120/inner/deep"));
  QTest::mouseClick(tree(b)->viewport(), Qt::LeftButton, {},
                    tree(b)->visualRect(indexOf(b, path("many/f120"))).center());
  EXPECT_EQ(pathField(b)->text(), path("many/f120"));
}

TEST_F(DevSettingTest, BrowseButtonPutsTheChosenFolderIntoThePathEditAndCancelKeepsIt) {
  QTemporaryDir base;
  ASSERT_TRUE(base.isValid());
  const QString start = base.path() + "/start";
  const QString target = base.path() + "/target";
  ASSERT_TRUE(QDir().mkpath(start) && QDir().mkpath(target));
  auto all = sample();
  // The sample leaves slot 2 without a path; a real folder gives the browser a known place to
  // open.
  all[1].saveFilePath = start.toStdString();
  write(all);
  DevSetting* dialog = open();
  QString openedAt;
  bool choose = true;
  QTimer watcher;
  // The browser runs modally; the watcher acts inside it.
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    // Gives null while no browser is the active modal window, so early ticks do nothing and a
    // later one acts.
    auto* browser = dynamic_cast<FolderBrowser*>(QApplication::activeModalWidget());
    if (browser == nullptr) return;
    openedAt = browser->selectedPath();
    if (choose) {
      browser->selectPath(target);
      browser->accept();
    } else {
      browser->reject();
    }
  });
  watcher.start(20);
  // Returns after the browser has closed. The watcher's timer keeps firing in the browser's event
  // loop and ends it from there.
  click(dialog, DevSetting::kBrowseButtons[1]);
  EXPECT_EQ(openedAt, QDir::toNativeSeparators(start));
  EXPECT_EQ(dialog->edit(DevSetting::kPathEdits[1])->text(), QDir::toNativeSeparators(target));
  // From here the watcher rejects the browser, so the edit must keep the folder chosen in the
  // first round.
  choose = false;
  click(dialog, DevSetting::kBrowseButtons[1]);
  EXPECT_EQ(dialog->edit(DevSetting::kPathEdits[1])->text(), QDir::toNativeSeparators(target));
  EXPECT_EQ(store().readAllSettings()[1].saveFilePath, start.toStdString()) << "only OK writes";
}

}  // namespace
}  // namespace voxa::settings_ui
