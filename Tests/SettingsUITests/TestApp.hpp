#pragma once

// One offscreen QApplication per test process (ctest runs each test alone).

#include <QApplication>

namespace murvel {

inline QApplication& testApp() {
    static int argc = 1;
    static char name[] = "SettingsUITests";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *instance;
}

}  // namespace murvel
