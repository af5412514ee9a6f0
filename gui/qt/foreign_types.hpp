// Qt's own types the windows' interfaces use that no Qt QML module
// describes, declared so that qmllint can follow them.
#pragma once

#include <QAbstractItemModel>
#include <QtQml/qqml.h>

namespace kestrune::gui::inline qt {

struct ItemModelForeign {
  Q_GADGET
  QML_FOREIGN(QAbstractItemModel)
  QML_ANONYMOUS
};

}  // namespace kestrune::gui::inline qt
