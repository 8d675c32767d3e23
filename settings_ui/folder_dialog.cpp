/*
 * Lets the user pick an existing folder from a tree or by typing its path. FolderDialog::browse()
 * runs a modal FolderBrowser, whose tree is fed by FolderTreeModel; the model reads a folder's
 * children only when the view expands it or a path lookup passes through it. Selecting a folder
 * fills the path field and is reported to FolderDialog, which updates the status line. On OK the
 * text in the path field decides, and it must name an existing folder before the browser closes.
 */
#include "settings_ui/folder_dialog.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QDirIterator>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

namespace voxa::settings_ui {

namespace {

// True when `path` holds at least one folder that the tree would list.
bool hasSubfolders(const QString& path) {
  // Stops at the first match instead of listing the folder. The filter is the one load() uses, so
  // the expand arrow and the later listing agree on what counts, hidden folders being left out of
  // both.
  return QDirIterator(path, QDir::Dirs | QDir::NoDotAndDotDot).hasNext();
}

}  // namespace

// One folder in the tree. Model indexes carry raw Node pointers, which stay valid as siblings are
// inserted because each node is allocated on its own and only the owning pointers move within the
// vector.
struct FolderTreeModel::Node {
  QString name;
  QString path;  // absolute, "/" separators
  // Not owning; null only for the root.
  Node* parent = nullptr;
  // Position within parent->children, kept current by add() so that an index can be made without a
  // search.
  int row = 0;
  // Set once the children have been read; from then on `children` is the authority and
  // `subfolders` no longer counts for the arrow.
  bool loaded = false;
  // Result of a quick probe made when the node was added, used until the children are loaded.
  bool subfolders = false;
  std::vector<std::unique_ptr<Node>> children;

  // Inserts a child at position `at` and renumbers all rows: an insert at 1 among three children
  // turns the old rows 1 and 2 into 2 and 3. Once a view may be attached, the caller must wrap
  // this in beginInsertRows() and endInsertRows().
  Node* add(const QString& childName, const QString& childPath, int at) {
    auto child = std::make_unique<Node>();
    child->name = childName;
    child->path = childPath;
    child->parent = this;
    child->subfolders = hasSubfolders(childPath);
    Node* added = child.get();
    children.insert(children.begin() + at, std::move(child));
    for (size_t i = 0; i < children.size(); ++i) children[i]->row = static_cast<int>(i);
    return added;
  }
};

FolderTreeModel::FolderTreeModel(QObject* parent)
    : QAbstractItemModel(parent), root_(std::make_unique<Node>()) {
  // The root is an invisible parent of the drives with no path of its own; marking it loaded keeps
  // load() from trying to list it.
  root_->loaded = true;
  for (const QFileInfo& drive : QDir::drives()) {
    const QString path = drive.absoluteFilePath();
    root_->add(QDir::toNativeSeparators(path), path, static_cast<int>(root_->children.size()));
  }
}

FolderTreeModel::~FolderTreeModel() = default;

// An invalid index stands for the root, as Qt's model convention has it; indexOfNode() is the
// inverse.
FolderTreeModel::Node* FolderTreeModel::nodeOf(const QModelIndex& index) const {
  return index.isValid() ? static_cast<Node*>(index.internalPointer()) : root_.get();
}

QModelIndex FolderTreeModel::indexOfNode(Node* node) const {
  return node == root_.get() ? QModelIndex() : createIndex(node->row, 0, node);
}

QModelIndex FolderTreeModel::index(int row, int column, const QModelIndex& parent) const {
  const Node* node = nodeOf(parent);
  if (column != 0 || row < 0 || row >= static_cast<int>(node->children.size())) return {};
  return createIndex(row, 0, node->children[static_cast<size_t>(row)].get());
}

QModelIndex FolderTreeModel::parent(const QModelIndex& child) const {
  if (!child.isValid()) return {};
  // A drive's parent is the root, so this gives an invalid index for top-level rows.
  return indexOfNode(nodeOf(child)->parent);
}

int FolderTreeModel::rowCount(const QModelIndex& parent) const {
  if (parent.column() > 0) return 0;
  return static_cast<int>(nodeOf(parent)->children.size());
}

int FolderTreeModel::columnCount(const QModelIndex&) const { return 1; }

QVariant FolderTreeModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
    return role == Qt::DisplayRole ? nodeOf(index)->name : filePath(index);
  if (role == Qt::DecorationRole) return QFileIconProvider().icon(QFileIconProvider::Folder);
  return {};
}

bool FolderTreeModel::hasChildren(const QModelIndex& parent) const {
  const Node* node = nodeOf(parent);
  // Before loading, the probe's answer is enough to draw the arrow without listing the folder.
  return node->loaded ? !node->children.empty() : node->subfolders;
}

bool FolderTreeModel::canFetchMore(const QModelIndex& parent) const {
  const Node* node = nodeOf(parent);
  return !node->loaded && node->subfolders;
}

void FolderTreeModel::fetchMore(const QModelIndex& parent) { load(nodeOf(parent)); }

// Reads the subfolders of a node once; later calls return at once, so folders made afterwards come
// in only through childNamed().
void FolderTreeModel::load(Node* node) {
  if (node->loaded) return;
  // Set before any signal goes out, so a view that calls back during the insertion finds nothing
  // more to fetch.
  node->loaded = true;
  // The order ignores case, and childNamed() relies on it to find its insertion point.
  const QStringList names =
      QDir(node->path).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
  const QModelIndex at = indexOfNode(node);
  if (names.isEmpty()) {
    node->subfolders = false;  // emptied since it was listed: the arrow goes
    if (at.isValid()) emit dataChanged(at, at);
    return;
  }
  // The node has no children yet, so three names take rows 0 to 2.
  beginInsertRows(at, 0, static_cast<int>(names.size()) - 1);
  // A drive path such as "/" already ends in a separator, while "/home" needs one added.
  const QString base = node->path.endsWith('/') ? node->path : node->path + '/';
  for (const QString& name : names) node->add(name, base + name, static_cast<int>(node->children.size()));
  endInsertRows();
}

// Finds the child with exactly this name, or adds it if it exists on disk but was not listed. Null
// when there is no such folder. `at` ends as the sorted place for the newcomer: looking for "dev"
// among "bin" and "etc" stops at "etc", so "dev" goes in at row 1.
FolderTreeModel::Node* FolderTreeModel::childNamed(Node* node, const QString& name) {
  load(node);
  int at = 0;
  for (; at < static_cast<int>(node->children.size()); ++at) {
    const int order =
        QString::compare(node->children[static_cast<size_t>(at)]->name, name, Qt::CaseInsensitive);
    if (node->children[static_cast<size_t>(at)]->name == name)
      return node->children[static_cast<size_t>(at)].get();
    // Names that differ only in case compare as 0, so the walk goes on past them to look for the
    // exact one.
    if (order > 0) break;
  }
  // Not listed (a hidden folder, or one made since): asked for by path, it joins its siblings.
  const QString base = node->path.endsWith('/') ? node->path : node->path + '/';
  if (!QFileInfo(base + name).isDir()) return nullptr;
  beginInsertRows(indexOfNode(node), at, at);
  Node* added = node->add(name, base + name, at);
  endInsertRows();
  return added;
}

// Walks from the matching drive down to `path`, loading each level on the way, so the lookup may
// insert rows. For "/home/u" on drive "/" the parts are "home" and "u". Gives an invalid index
// when the path is empty, is not a folder or lies under none of the listed drives.
QModelIndex FolderTreeModel::indexOfPath(const QString& path) {
  const QFileInfo info(path);
  if (path.isEmpty() || !info.isDir()) return {};
  const QString clean = QDir::cleanPath(info.absoluteFilePath());
  for (const auto& drive : root_->children) {
    const QString prefix = drive->path.endsWith('/') ? drive->path : drive->path + '/';
    if (clean.compare(drive->path, Qt::CaseInsensitive) != 0 &&
        !clean.startsWith(prefix, Qt::CaseInsensitive))
      continue;
    Node* node = drive.get();
    for (const QString& part : clean.mid(prefix.size()).split('/', Qt::SkipEmptyParts)) {
      node = childNamed(node, part);
      if (node == nullptr) return {};
    }
    return indexOfNode(node);
  }
  return {};
}

QString FolderTreeModel::filePath(const QModelIndex& index) const {
  return index.isValid() ? QDir::toNativeSeparators(nodeOf(index)->path) : QString();
}

FolderBrowser::FolderBrowser(const QString& title, QWidget* parent)
    : QDialog(parent),
      status_(new QLabel(this)),
      tree_(new QTreeView(this)),
      model_(new FolderTreeModel(this)),
      pathField_(new QLineEdit(this)),
      message_(new QLabel(this)) {
  setWindowTitle("Browse For Folder");
  auto* titleLine = new QLabel(title, this);
  titleLine->setObjectName("title");
  status_->setObjectName("status");
  status_->setTextFormat(Qt::PlainText);
  titleLine->setTextFormat(Qt::PlainText);

  // Must come before the connection to selectionModel() below, because setting a model gives the
  // view a new selection model.
  tree_->setModel(model_);
  tree_->setHeaderHidden(true);
  tree_->setSelectionMode(QAbstractItemView::SingleSelection);
  tree_->setUniformRowHeights(true);

  pathField_->setObjectName("path");
  pathField_->setClearButtonEnabled(true);
  auto* pathLabel = new QLabel("&Folder:", this);
  pathLabel->setBuddy(pathField_);
  message_->setObjectName("message");
  message_->setTextFormat(Qt::PlainText);
  message_->setWordWrap(true);
  message_->setStyleSheet("color: #b00000");
  message_->hide();
  // setText() does not emit textEdited, so an earlier error message has to be hidden here as well.
  connect(tree_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] {
    pathField_->setText(selectedPath());
    message_->hide();
  });
  connect(pathField_, &QLineEdit::textEdited, message_, &QWidget::hide);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &FolderBrowser::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* pathRow = new QHBoxLayout;
  pathRow->addWidget(pathLabel);
  pathRow->addWidget(pathField_, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(titleLine);
  layout->addWidget(status_);
  layout->addWidget(tree_, 1);
  layout->addLayout(pathRow);
  layout->addWidget(message_);
  layout->addWidget(buttons);
  resize(480, 420);
}

// Makes `path` the current folder and opens its ancestors so that it is visible. The change of
// current index also refreshes the path field through the connection made in the constructor. When
// the path is not found, the selection stays as it was and the result is false.
bool FolderBrowser::selectPath(const QString& path) {
  const QModelIndex index = model_->indexOfPath(path);
  if (!index.isValid()) return false;
  for (QModelIndex up = index.parent(); up.isValid(); up = up.parent()) tree_->expand(up);
  tree_->setCurrentIndex(index);
  scrollToSelection();
  return true;
}

void FolderBrowser::scrollToSelection() {
  if (tree_->currentIndex().isValid())
    tree_->scrollTo(tree_->currentIndex(), QAbstractItemView::PositionAtCenter);
}

void FolderBrowser::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The tree knows its height only once laid out.
  QTimer::singleShot(0, this, [this] { scrollToSelection(); });
}

// The folder current in the tree, empty when there is none; text typed in the path field is not
// considered.
QString FolderBrowser::selectedPath() const { return model_->filePath(tree_->currentIndex()); }

QString FolderBrowser::statusText() const { return status_->text(); }

void FolderBrowser::setStatusText(const QString& text) { status_->setText(text); }

// Returns the message to show, or an empty string when `typed` names an existing folder, and only
// then sets `folder` to its clean absolute path.
QString FolderBrowser::problemWith(const QString& typed, QString& folder) {
  QString path = QDir::fromNativeSeparators(typed.trimmed());
  if (path.isEmpty()) return "Enter a folder path, or choose a folder above.";
  // Has to precede the relative-path test, which would reject "~". With a home of "/home/u",
  // "~/Videos" becomes "/home/u/Videos".
  if (path == "~" || path.startsWith("~/")) path = QDir::homePath() + path.mid(1);
  const QString shown = QDir::toNativeSeparators(path);
  if (QDir::isRelativePath(path)) return QString("\"%1\" is not a full path.").arg(shown);
  const QFileInfo info(path);
  if (!info.exists()) return QString("The folder \"%1\" does not exist.").arg(shown);
  if (!info.isDir()) return QString("\"%1\" is not a folder.").arg(shown);
  folder = QDir::cleanPath(info.absoluteFilePath());
  return {};
}

// Validates the path field, which may differ from the tree selection. A problem keeps the dialog
// open with the text selected for correction.
void FolderBrowser::accept() {
  QString folder;
  const QString problem = problemWith(pathField_->text(), folder);
  if (!problem.isEmpty()) {
    message_->setText(problem);
    message_->show();
    pathField_->setFocus();
    pathField_->selectAll();
    return;
  }
  // The result is not needed: a valid folder that the tree cannot reach is still accepted, since
  // chosen_ is taken from the checked path.
  selectPath(folder);
  chosen_ = QDir::toNativeSeparators(folder);
  QDialog::accept();
}

FolderDialog::FolderDialog(const QString& initialFolder, unsigned flags, QWidget* parent)
    : initialFolder_(initialFolder), flags_(flags), parent_(parent) {}

FolderDialog::~FolderDialog() = default;

// Runs the picker modally and returns kResultOk or kResultCancel. selectedPath_ follows the
// selection while the browser is open, so after a cancel it may hold a folder the user merely
// looked at; callers must check the result first.
int FolderDialog::browse() {
  selectedPath_ = initialFolder_;
  FolderBrowser browser("Your choice is:", parent_);
  browser.setWindowModality(parent_ != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
  // Sent before the connection below, so selecting the initial folder is not reported as a change
  // made by the user.
  dispatchBrowseEvent(&browser, kBrowseInitialized, QString());
  QObject::connect(
      browser.tree()->selectionModel(), &QItemSelectionModel::currentChanged, &browser,
      [this, &browser] { dispatchBrowseEvent(&browser, kBrowseSelectionChanged, browser.selectedPath()); });
  const int result = browser.exec();
  // `browser` is a local about to be destroyed, and the event handlers test this pointer before
  // using it.
  browser_ = nullptr;
  if (result != QDialog::Accepted) return kResultCancel;
  const QString chosen = browser.chosenPath();
  if (chosen.isEmpty()) return kResultCancel;  // nothing with a file-system path was chosen
  // Replaces the last tree selection with the confirmed folder, which may have been typed.
  selectedPath_ = chosen;
  return kResultOk;
}

void FolderDialog::onBrowseInitialized() {
  if (browser_ == nullptr) return;
  // If the initial folder no longer exists, nothing is selected, but the status line still shows
  // its path.
  browser_->selectPath(initialFolder_);
  browser_->setStatusText(shortenedForStatus(initialFolder_));
}

void FolderDialog::onBrowseSelectionChanged(const QString& itemPath) {
  pathBuffer_ = itemPath;
  selectedPath_ = pathBuffer_;
  if (browser_ != nullptr) browser_->setStatusText(shortenedForStatus(pathBuffer_));
}

// Remembers the browser for the handlers, then routes the event; unknown events are ignored and
// the result is 0 in each case.
int FolderDialog::dispatchBrowseEvent(FolderBrowser* browser, int event, const QString& itemPath) {
  browser_ = browser;
  if (event == kBrowseInitialized) {
    onBrowseInitialized();
  } else if (event == kBrowseSelectionChanged) {
    onBrowseSelectionChanged(itemPath);
  }
  return 0;
}

// A path of exactly kStatusLength characters is shown whole; a longer one is cut to that length
// and gets three dots on top of it.
QString FolderDialog::shortenedForStatus(const QString& path) {
  if (path.size() <= kStatusLength) return path;
  return path.left(kStatusLength) + "...";
}

}  // namespace voxa::settings_ui
