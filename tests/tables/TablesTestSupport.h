#pragma once

// Shared pieces of the table tests: the QApplication main (offscreen, so no
// display is needed) and helpers to find widgets by object name. Included
// once per test executable.

#include <QApplication>
#include <QWidget>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace sorvel::test {

// The one descendant of `root` of type T named `name`; fails the test when
// there is none.
template <class T>
T* child(const QObject* root, const QString& name)
{
    T* found = root->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << "no " << name.toStdString();
    return found;
}

} // namespace sorvel::test
