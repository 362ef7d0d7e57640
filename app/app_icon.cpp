#include "app/app_icon.h"

namespace pelquin {

QIcon load_app_icon() {
    // QIcon keeps a file it cannot read as a non-null icon without pictures.
    const QIcon icon("icon.ico");
    return icon.availableSizes().isEmpty() ? QIcon() : icon;
}

}  // namespace pelquin
