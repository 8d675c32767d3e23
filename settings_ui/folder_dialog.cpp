#include "settings_ui/folder_dialog.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QTreeView>
#include <QVBoxLayout>

namespace voxa::settings_ui {

FolderBrowser::FolderBrowser(const QString& title, QWidget* parent)
    : QDialog(parent),
      status_(new QLabel(this)),
      tree_(new QTreeView(this)),
      model_(new QFileSystemModel(this)) {
  setWindowTitle("Browse For Folder");
  auto* titleLine = new QLabel(title, this);
  titleLine->setObjectName("title");
  status_->setObjectName("status");
  status_->setTextFormat(Qt::PlainText);
  titleLine->setTextFormat(Qt::PlainText);

  model_->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
  model_->setRootPath(QString());  // the whole file system: every drive, or "/"
  tree_->setModel(model_);
  tree_->setHeaderHidden(true);
  for (int column = 1; column < model_->columnCount(); ++column) tree_->hideColumn(column);
  tree_->setSelectionMode(QAbstractItemView::SingleSelection);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(titleLine);
  layout->addWidget(status_);
  layout->addWidget(tree_, 1);
  layout->addWidget(buttons);
  resize(480, 420);
}

bool FolderBrowser::selectPath(const QString& path) {
  if (path.isEmpty() || !QFileInfo(path).isDir()) return false;
  const QModelIndex index = model_->index(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
  if (!index.isValid()) return false;
  tree_->setCurrentIndex(index);
  tree_->scrollTo(index);
  return true;
}

QString FolderBrowser::selectedPath() const {
  const QModelIndex index = tree_->currentIndex();
  return index.isValid() ? QDir::toNativeSeparators(model_->filePath(index)) : QString();
}

QString FolderBrowser::statusText() const { return status_->text(); }

void FolderBrowser::setStatusText(const QString& text) { status_->setText(text); }

FolderDialog::FolderDialog(const QString& initialFolder, unsigned flags, QWidget* parent)
    : initialFolder_(initialFolder), flags_(flags), parent_(parent) {}

FolderDialog::~FolderDialog() = default;

int FolderDialog::browse() {
  selectedPath_ = initialFolder_;
  FolderBrowser browser("Your choice is:", parent_);
  browser.setWindowModality(parent_ != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
  dispatchBrowseEvent(&browser, kBrowseInitialized, QString());
  QObject::connect(
      browser.tree()->selectionModel(), &QItemSelectionModel::currentChanged, &browser,
      [this, &browser] { dispatchBrowseEvent(&browser, kBrowseSelectionChanged, browser.selectedPath()); });
  const int result = browser.exec();
  browser_ = nullptr;
  if (result != QDialog::Accepted) return kResultCancel;
  const QString chosen = browser.selectedPath();
  if (chosen.isEmpty()) return kResultCancel;  // nothing with a file-system path was chosen
  selectedPath_ = chosen;
  return kResultOk;
}

void FolderDialog::onBrowseInitialized() {
  if (browser_ == nullptr) return;
  browser_->selectPath(initialFolder_);
  browser_->setStatusText(shortenedForStatus(initialFolder_));
}

void FolderDialog::onBrowseSelectionChanged(const QString& itemPath) {
  pathBuffer_ = itemPath;
  selectedPath_ = pathBuffer_;
  if (browser_ != nullptr) browser_->setStatusText(shortenedForStatus(pathBuffer_));
}

int FolderDialog::dispatchBrowseEvent(FolderBrowser* browser, int event, const QString& itemPath) {
  browser_ = browser;
  if (event == kBrowseInitialized) {
    onBrowseInitialized();
  } else if (event == kBrowseSelectionChanged) {
    onBrowseSelectionChanged(itemPath);
  }
  return 0;
}

QString FolderDialog::shortenedForStatus(const QString& path) {
  if (path.size() <= kStatusLength) return path;
  return path.left(kStatusLength) + "...";
}

}  // namespace voxa::settings_ui
