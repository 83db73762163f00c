// Native handles and their parcel form, properties without an area, and
// log lines where there is no log daemon.
#include <aidlcommonsupport/NativeHandle.h>
#include <android/log.h>
#include <cutils/native_handle.h>
#include <cutils/properties.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

// F_GETFD changes nothing and fails for a number that is not an open descriptor.
bool open_fd(int fd) {
    return fcntl(fd, F_GETFD) >= 0;
}

TEST(NativeHandle, CloneAndParcelForm) {
    // In data the descriptors come first and the integers after them: data[0] and data[1] are
    // descriptors, data[2] to data[4] hold 10, 11 and 12.
    native_handle_t *h = native_handle_create(2, 3);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->version, (int)sizeof(native_handle_t));
    h->data[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    h->data[1] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int i = 0; i < 3; i++) h->data[2 + i] = 10 + i;
    native_handle_t *c = native_handle_clone(h);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c->data[0], h->data[0]) << "copies of the descriptors";
    EXPECT_EQ(c->data[4], 12);
    auto a = android::dupToAidl(h);
    EXPECT_EQ(a.fds.size(), 2u);
    EXPECT_EQ(a.ints, (std::vector<int32_t>{10, 11, 12}));
    native_handle_t *back = android::dupFromAidl(a);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->numFds, 2);
    EXPECT_EQ(back->data[3], 11);
    // Kept for the check after the close. Nothing is opened in between, so the number cannot have
    // been given out again.
    int fd0 = h->data[0];
    EXPECT_EQ(native_handle_close(h), 0);
    EXPECT_FALSE(open_fd(fd0));
    native_handle_delete(h);
    // Closing and freeing are separate steps: native_handle_close() ends the descriptors,
    // native_handle_delete() frees the memory. The clone and the handle read back own descriptors
    // of their own, which closing h did not touch.
    for (native_handle_t *x : {c, back}) {
        native_handle_close(x);
        native_handle_delete(x);
    }
    EXPECT_EQ(native_handle_create(-1, 0), nullptr);
    EXPECT_EQ(native_handle_create(0, NATIVE_HANDLE_MAX_INTS + 1), nullptr);
}

// Outside the runner there is no property area: every property has its
// default.
TEST(Properties, DefaultsWithoutAnArea) {
    char v[PROPERTY_VALUE_MAX];
    // The result is the length of the value, here the 8 characters of the default.
    EXPECT_EQ(property_get("ro.tarvel.display_size", v, "720x1280"), 8);
    EXPECT_STREQ(v, "720x1280");
    // A null default leaves an empty string and the length 0.
    EXPECT_EQ(property_get("x.y", v, nullptr), 0);
    EXPECT_STREQ(v, "");
    EXPECT_EQ(property_get_bool("x.y", 1), 1);
    EXPECT_EQ(property_get_int32("x.y", -3), -3);
}

TEST(Log, LinesOnStandardErrorWithoutTheDaemon) {
    // Capturing must start before the first line is logged. The form is the priority's letter, the
    // tag, the text and a newline.
    testing::internal::CaptureStderr();
    __android_log_print(ANDROID_LOG_WARN, "tarvel-test", "value %d", 7);
    __android_log_write(ANDROID_LOG_ERROR, "tarvel-test", "plain");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "W/tarvel-test: value 7\nE/tarvel-test: plain\n");
}

} // namespace
