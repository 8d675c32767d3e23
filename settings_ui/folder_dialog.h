// The folder picker behind the "..." buttons of the Device Setting dialog: a modal folder browser
// over the whole file system with a title line, a status line showing the current choice and a
// path field where a folder can be typed or pasted.
#pragma once

#include <QAbstractItemModel>
#include <QDialog>
#include <QString>
#include <memory>
#include <vector>

class QLabel;
class QLineEdit;
class QTreeView;

namespace voxa::settings_ui {

// The folders of the file system as a tree, read when a folder is first opened and not changed
// afterwards by what other programs do, so rows never move under the pointer. A folder shows an
// expand arrow only when it has subfolders. Hidden folders are left out unless asked for by path.
class FolderTreeModel : public QAbstractItemModel {
 public:
  // GUI thread: the roots of the file system (every drive, or "/").
  explicit FolderTreeModel(QObject* parent);
  ~FolderTreeModel() override;

  // GUI thread: the row of the folder at `path` (absolute), reading the folders on its way;
  // invalid when it is not an existing folder.
  QModelIndex indexOfPath(const QString& path);
  // GUI thread: the file-system path of `index`, native separators.
  QString filePath(const QModelIndex& index) const;

  QModelIndex index(int row, int column, const QModelIndex& parent) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent) const override;
  int columnCount(const QModelIndex& parent) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool hasChildren(const QModelIndex& parent) const override;
  bool canFetchMore(const QModelIndex& parent) const override;
  void fetchMore(const QModelIndex& parent) override;

 private:
  struct Node;
  Node* nodeOf(const QModelIndex& index) const;
  QModelIndex indexOfNode(Node* node) const;
  void load(Node* node);
  Node* childNamed(Node* node, const QString& name);

  std::unique_ptr<Node> root_;
};

// The browser window itself: title line, status line, folder tree, path field, OK and Cancel.
class FolderBrowser : public QDialog {
 public:
  // GUI thread: `parent` may be null.
  FolderBrowser(const QString& title, QWidget* parent);

  // GUI thread: selects the folder at `path` and scrolls it into view; false when it does not exist.
  bool selectPath(const QString& path);
  // GUI thread: the file-system path of the selected folder, empty when none is selected.
  QString selectedPath() const;
  // GUI thread: the status line's text.
  QString statusText() const;
  void setStatusText(const QString& text);
  // GUI thread: the folder tree, for callers that watch its selection.
  QTreeView* tree() const { return tree_; }
  // GUI thread: OK: the path field must name an existing folder; otherwise the reason is shown
  // and the browser stays open.
  void accept() override;
  // GUI thread: what was chosen with OK (native separators), empty before.
  QString chosenPath() const { return chosen_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // The reason `typed` cannot be taken, empty when it names an existing folder (then `folder` is
  // its clean absolute path).
  static QString problemWith(const QString& typed, QString& folder);
  void scrollToSelection();

  QLabel* status_;
  QTreeView* tree_;
  FolderTreeModel* model_;
  QLineEdit* pathField_;
  QLabel* message_;
  QString chosen_;
};

class FolderDialog {
 public:
  static constexpr int kResultOk = 1;
  static constexpr int kResultCancel = 2;
  // Events a browser reports to dispatchBrowseEvent.
  static constexpr int kBrowseInitialized = 1;
  static constexpr int kBrowseSelectionChanged = 2;
  // Status texts longer than this are cut and marked "...".
  static constexpr int kStatusLength = 35;

  // GUI thread: `initialFolder` is preselected when the browser opens (empty: none); `flags` is
  // kept for the caller's choices (only folders of the file system can be chosen here); `parent`
  // owns the browser window, or null.
  FolderDialog(const QString& initialFolder, unsigned flags, QWidget* parent);
  virtual ~FolderDialog();
  FolderDialog(const FolderDialog&) = delete;
  FolderDialog& operator=(const FolderDialog&) = delete;

  // GUI thread: shows the browser modally; kResultOk when a folder was chosen, else kResultCancel.
  virtual int browse();
  // GUI thread: the chosen folder (valid after browse returned kResultOk).
  QString selectedPath() const { return selectedPath_; }

  // GUI thread: reactions to the browser's events.
  virtual void onBrowseInitialized();
  virtual void onBrowseSelectionChanged(const QString& itemPath);
  // GUI thread: remembers `browser` and hands `event` to its reaction; other events are ignored.
  // Always 0, as the browser expects.
  virtual int dispatchBrowseEvent(FolderBrowser* browser, int event, const QString& itemPath);

  // GUI thread: the open browser window while browse runs, null otherwise.
  FolderBrowser* browserWindow() const { return browser_; }
  unsigned flags() const { return flags_; }

  // Any thread: `path` as the status line shows it: whole up to kStatusLength characters, else its
  // first kStatusLength characters followed by "...".
  static QString shortenedForStatus(const QString& path);

 private:
  const QString initialFolder_;
  const unsigned flags_;
  QWidget* const parent_;
  QString selectedPath_;
  QString pathBuffer_;  // file-system path of the current selection
  FolderBrowser* browser_ = nullptr;
};

}  // namespace voxa::settings_ui
