// FolderRowChoice: whether the person chose a row of Qt's own folder dialog.
// That dialog highlights the first subfolder of every folder it shows and
// answers the highlighted row, so that Open in a folder just entered (or
// typed with Ctrl+L) gave its first subfolder. `FolderChooser` (the one
// folder dialog of the windows) asks `answer(selected, shown)` on Open: the
// highlighted row only when a click on a row, or a key that moves the
// highlight in the list, chose it since the folder shown last changed
// (`folder`, bound to the dialog's `currentFolder`), else the folder shown.
// Until then no row is highlighted: the list's current row is cleared
// whenever Qt sets it, so that the dialog does not suggest Open takes it.
// A dialog of the desktop's own (no list of Qt's in the window) answers what
// it selected.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QUrl>

class QQuickItem;

namespace kestrune::gui::inline qt {

class FolderRowChoice : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QUrl folder READ folder WRITE set_folder NOTIFY folder_changed)
  Q_PROPERTY(bool watching READ watching WRITE set_watching NOTIFY watching_changed)

 public:
  using QObject::QObject;
  ~FolderRowChoice() override;

  QUrl folder() const { return folder_; }
  void set_folder(const QUrl& folder);
  // True while the dialog is shown: the program's windows are watched for the person's clicks and keys.
  bool watching() const { return watching_; }
  void set_watching(bool on);
  Q_INVOKABLE QUrl answer(const QUrl& selected, const QUrl& shown);

 Q_SIGNALS:
  void folder_changed();
  void watching_changed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private Q_SLOTS:
  // No current row in the list while none was chosen.
  void keep_unchosen();

 private:
  // The list of Qt's dialog from now on, its current row followed.
  void follow(QQuickItem* list);
  // The list in one of the program's windows, or none.
  static QQuickItem* find_list();

  QUrl folder_;
  bool watching_ = false;
  bool chosen_ = false;
  // Qt's list of subfolders, once seen in a window.
  QPointer<QQuickItem> list_;
};

}  // namespace kestrune::gui::inline qt
