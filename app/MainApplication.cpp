#include "app/MainApplication.h"

#include "app/app_icon.h"

namespace pelquin {

MainApplication::MainApplication() : app_icon(load_app_icon()) {
    setWindowIcon(app_icon);
}

}  // namespace pelquin
