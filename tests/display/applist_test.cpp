// The app list format: which texts are lists, which lines are apps, and the
// order the user sees.
#include "display/launcher/AppList.h"

#include <gtest/gtest.h>

namespace {

// One text for apps_in: list says whether it must return a value at all, apps which entries that
// value holds, in order. With list false, apps is not looked at.
struct Case {
    const char *what, *text;
    bool list;
    std::vector<std::pair<const char *, const char *>> apps;
};

TEST(AppList, TextsAndLines) {
    const Case cases[] = {
        {"a label with blanks", "app com.a A b c\nend\n", true, {{"com.a", "A b c"}}},
        {"no blank after the package", "app com.a\nend\n", true, {}},
        {"no newline after end", "app com.a A\nend", false, {}},
        {"a last line that only ends in end", "app com.a A\nxend\n", false, {}},
        {"an empty list", "end\n", true, {}},
        {"other lines", "# apps\napp com.a A\nlabel x\nend\n", true, {{"com.a", "A"}}},
        {"an empty package", "app  X\nend\n", true, {}},
        {"a path for a package", "app ../../x L\napp a/b L\napp com.b B\nend\n", true, {{"com.b", "B"}}},
        {"an empty segment", "app com..a L\napp .a L\napp a. L\nend\n", true, {}},
        {"an empty label", "app com.a \nend\n", true, {{"com.a", ""}}},
        {"UTF-8 labels",
         "app com.wx \xe5\xbe\xae\xe4\xbf\xa1\nend\n",
         true,
         {{"com.wx", "\xe5\xbe\xae\xe4\xbf\xa1"}}},
        {"numbers in labels",
         "app c.ten App 10\napp c.two App 2\napp c.one app 1\nend\n",
         true,
         {{"c.one", "app 1"}, {"c.two", "App 2"}, {"c.ten", "App 10"}}},
    };
    // The last case pins the order: given as ten, two, one, the entries come back as "app 1", "App
    // 2", "App 10", so case is ignored and 2 sorts before 10, which a plain character comparison
    // would reverse.
    for (const Case &c : cases) {
        auto apps = apps_in(QByteArray(c.text));
        // A text that is no list gives no value, while "end\n" alone gives an empty list; the two
        // must stay distinct.
        ASSERT_EQ(apps.has_value(), c.list) << c.what;
        if (!apps) continue;
        QList<AppEntry> want;
        for (auto &[pkg, label] : c.apps) want.append({QString::fromUtf8(pkg), QString::fromUtf8(label)});
        EXPECT_EQ(*apps, want) << c.what;
    }
}

TEST(AppList, PackageNames) {
    for (const char *ok : {"com.a", "a", "com.example_app.x2", "A.B"}) EXPECT_TRUE(valid_package(ok)) << ok;
    // Dots may only stand between non-empty segments. The name with a newline at its end catches a
    // pattern whose end anchor also matches just before a final newline.
    for (const char *bad : {"", ".", "a/b", "..", "a..b", ".a", "a.", "a b", "a:b", "com.a\n", "a-b"})
        EXPECT_FALSE(valid_package(QString::fromUtf8(bad))) << bad;
    // Each character is fine here, so only the length of 256 can be the reason to refuse it.
    EXPECT_FALSE(valid_package(QString(256, 'a')));
}

} // namespace
