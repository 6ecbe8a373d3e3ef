// The library frame: entry procedure, per-thread error slot, message table,
// version data and the exports that only answer.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "decode/tiff_image.h"
#include "platform/platform.h"
#include "plugin/entry.h"
#include "resources/strings.h"
#include "resources/version.h"
#include "tif_messages.h"
#include "tif_plugin.h"

namespace {

// Checks the plug-in's statically linked exports and entry procedure and, in the last test, the
// shared library loaded at run time. Many bodies run on a fresh thread because the error id is
// kept per thread: a new thread starts at 0, so nothing an earlier test recorded can show through.
// set_error_id or a failing export records an id; get_error_id reads it as a number, and
// ORFXerror_string turns it into text. The process-attach test takes the slot itself away, so it
// has to attach again before it ends.
std::string error_string(uint32_t bufferSize = 256) {
    // The buffer is one byte larger than the size passed on and full of 'x', so a missing
    // terminator shows up as trailing x's, while strnlen still stops inside the buffer.
    std::vector<char> buffer(bufferSize + 1, 'x');
    EXPECT_EQ(ORFXerror_string(buffer.data(), bufferSize), RC_OK);
    return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

// Runs `work` on a new thread and waits for it.
template <typename F>
void on_new_thread(F work) {
    // Joining before the return lets the lambdas capture the test's locals by reference.
    std::thread t(work);
    t.join();
}

TEST(ErrorSlot, MessagesOfEveryId) {
    // The table holds the messages 1 to 15 and the file-type text.
    std::vector<uint32_t> ids;
    for (const TifMessage &m : TIF_MESSAGES) ids.push_back(m.id);
    const std::vector<uint32_t> expectedIds = {1, 2,  3,  4,  5,  6,  7,  8,
                                               9, 10, 11, 12, 13, 14, 15, IDS_FILTER_TEXT};
    EXPECT_EQ(ids, expectedIds);
    on_new_thread([&] {
        for (const TifMessage &m : TIF_MESSAGES) {
            // The file-type text shares the table but is not sent through the error slot; the
            // resource_string checks below cover it.
            if (m.id == IDS_FILTER_TEXT) continue;
            set_error_id(m.id);
            EXPECT_EQ(get_error_id(), m.id);
            EXPECT_EQ(error_string(), m.text) << "id " << m.id;
        }
    });
    ASSERT_NE(resource_string(IDS_FILTER_TEXT), nullptr);
    EXPECT_STREQ(resource_string(IDS_FILTER_TEXT), "TIFF 5.0 Images~*.tif~");
    // 0 and 16 lie just outside the run of ids 1 to 15, so both ends of the lookup are tested.
    EXPECT_EQ(resource_string(0), nullptr);
    EXPECT_EQ(resource_string(16), nullptr);
}

TEST(ErrorSlot, NoFailureYetGivesAnEmptyString) {
    on_new_thread([] {
        EXPECT_EQ(get_error_id(), 0u);
        EXPECT_EQ(error_string(), "");
    });
}

TEST(ErrorSlot, EachThreadReadsItsOwnFailure) {
    on_new_thread([] {
        // The outer thread fails first and then waits in join while the inner one records a
        // different failure.
        EXPECT_EQ(ORFXprint(0, 0, 0, 0), RC_PRINT_UNSUPPORTED);
        on_new_thread([] {
            // The other thread's failure is not this thread's.
            EXPECT_EQ(error_string(), "");
            EXPECT_EQ(ORFXimg_name(0, 0), RC_BAD_HANDLE);
            EXPECT_EQ(error_string(), "Invalid image handle.");
        });
        // A slot shared by both threads would give "Invalid image handle." here.
        EXPECT_EQ(error_string(), "Lumora Internal Error: Tried to print TIFF file from DLL.");
    });
}

TEST(ErrorSlot, SuccessesAndReadingDoNotClearIt) {
    on_new_thread([] {
        uint32_t image = global_alloc(BLOCK_FLAGS, sizeof(TiffImage));
        ASSERT_NE(image, 0u);
        // This is the failure that has to survive. The calls after it include ORFXescape, which
        // returns RC_UNSUPPORTED but records nothing.
        EXPECT_EQ(ORFXimg_name(0, 0), RC_BAD_HANDLE);
        EXPECT_EQ(ORFXimg_name(image, 0), RC_OK);
        EXPECT_EQ(ORFXset_ext(1, "tif"), RC_OK);
        EXPECT_EQ(ORFXescape(0, 0, 0, 0), RC_UNSUPPORTED);
        EXPECT_EQ(ORFXrender(0, 0, 0, 0), 0);
        unsigned char header[2] = {0x49, 0x49};
        EXPECT_EQ(ORFXverify_img(header, 0, 0), 1);
        WEP(0);
        EXPECT_EQ(error_string(), "Invalid image handle.");
        // The second read shows that fetching the text does not use it up.
        EXPECT_EQ(error_string(), "Invalid image handle.");
        EXPECT_EQ(get_error_id(), (uint32_t)IDS_BAD_HANDLE);
        global_free(image);
    });
}

TEST(ErrorSlot, MessageIsCutToTheBuffer) {
    on_new_thread([] {
        set_error_id(IDS_NO_MEMORY);
        // Size 10 leaves nine characters and the terminator, which is exactly "Unable to"; size 1
        // leaves room for the terminator alone.
        EXPECT_EQ(error_string(10), "Unable to");
        EXPECT_EQ(error_string(1), "");
        char untouched[4] = {'x', 'x', 'x', 'x'};
        // With size 0 not even a terminator fits, so the first byte must stay as it was and the
        // call still returns RC_OK.
        EXPECT_EQ(ORFXerror_string(untouched, 0), RC_OK);
        EXPECT_EQ(untouched[0], 'x');
        EXPECT_EQ(ORFXerror_string(nullptr, 10), RC_OK);
        // A size beyond the message is not a reason to write past it.
        std::vector<char> big(100, 'x');
        EXPECT_EQ(ORFXerror_string(big.data(), 0xFFFFFFFFu), RC_OK);
        EXPECT_STREQ(big.data(), "Unable to allocate memory for image.");
        // The message has 36 characters and its terminator sits at index 36, so index 37 is the
        // first byte that must still be 'x'. Padding up to the claimed size would overwrite it.
        EXPECT_EQ(big[strlen(big.data()) + 1], 'x');
    });
}

TEST(Exports, VerifyImgLooksAtTheMarkOnly) {
    // Both of the first two bytes must match: 0x49 0x49 or 0x4D 0x4D gives 1, while mixed pairs
    // and the lower-case letters give 0.
    const struct {
        unsigned char bytes[4];
        int32_t answer;
    } cases[] = {
        {{0x49, 0x49, 0x2A, 0x00}, 1}, {{0x4D, 0x4D, 0x00, 0x2A}, 1}, {{0x49, 0x49, 0x00, 0x00}, 1},
        {{0x4D, 0x4D, 0xFF, 0xFF}, 1},  // version not looked at
        {{0x49, 0x4D, 0x2A, 0x00}, 0}, {{0x4D, 0x49, 0x00, 0x2A}, 0}, {{0x69, 0x69, 0x2A, 0x00}, 0},
        {{0x6D, 0x6D, 0x00, 0x2A}, 0}, {{0x00, 0x00, 0x00, 0x00}, 0}, {{0x42, 0x4D, 0x00, 0x00}, 0},
    };
    on_new_thread([&] {
        for (const auto &c : cases) {
            EXPECT_EQ(ORFXverify_img(c.bytes, 0, 0), c.answer)
                << std::hex << (int)c.bytes[0] << " " << (int)c.bytes[1];
        }
        // A null header is answered with 0. Neither this nor the rejected marks above count as
        // failures, so the id is still 0 afterwards.
        EXPECT_EQ(ORFXverify_img(nullptr, 0, 0), 0);
        EXPECT_EQ(get_error_id(), 0u);
    });
}

TEST(Exports, AnsweringExports) {
    on_new_thread([] {
        EXPECT_EQ(ORFXescape(1, 2, 3, 4), RC_UNSUPPORTED);
        EXPECT_EQ(ORFXrender(1, 2, 3, 4), 0);
        EXPECT_EQ(ORFXset_ext(7, nullptr), RC_OK);
        EXPECT_EQ(get_error_id(), 0u);
        EXPECT_EQ(ORFXprint(1, 2, 3, 4), RC_PRINT_UNSUPPORTED);
        EXPECT_EQ(get_error_id(), (uint32_t)IDS_PRINT_FROM_DLL);
        // Starting from a nonzero id matters: the check against 0 above could not tell an export
        // that leaves the id alone from one that resets it.
        set_error_id(IDS_BAD_PAGE);
        EXPECT_EQ(ORFXescape(0, 0, 0, 0), RC_UNSUPPORTED);
        EXPECT_EQ(ORFXrender(0, 0, 0, 0), 0);
        EXPECT_EQ(get_error_id(), (uint32_t)IDS_BAD_PAGE);
    });
    const char *version = ORFXget_ver();
    EXPECT_STREQ(version, "TIFF File Reader V1.2");
    // This compares addresses, not text: a second call returns the same storage.
    EXPECT_EQ(ORFXget_ver(), version);
}

TEST(Exports, ImgNameOnlyTestsTheHandle) {
    uint32_t image = global_alloc(BLOCK_FLAGS, sizeof(TiffImage));
    ASSERT_NE(image, 0u);
    // Allocated while the image block is live, so the two handles differ, then freed to get a
    // handle that was valid once.
    uint32_t freed = global_alloc(BLOCK_FLAGS, sizeof(TiffImage));
    global_free(freed);
    on_new_thread([&] {
        for (uint32_t bad : {0u, freed, 0xDEADBEEFu}) {
            // Cleared in each round, or the id left by the previous bad handle would satisfy the
            // check.
            set_error_id(0);
            EXPECT_EQ(ORFXimg_name(bad, 0), RC_BAD_HANDLE) << bad;
            EXPECT_EQ(get_error_id(), (uint32_t)IDS_BAD_HANDLE);
        }
        set_error_id(0);
        EXPECT_EQ(ORFXimg_name(image, 0), RC_OK);
        EXPECT_EQ(get_error_id(), 0u);
    });
    // Left unlocked and unwritten.
    EXPECT_FALSE(global_unlock(image));
    unsigned char *p = static_cast<unsigned char *>(global_lock(image));
    // The block starts out zeroed, so a single byte written by ORFXimg_name would be found here.
    for (size_t i = 0; i < sizeof(TiffImage); ++i) ASSERT_EQ(p[i], 0) << i;
    global_unlock(image);
    global_free(image);
}

TEST(Entry, ThreadAttachStartsAtZero) {
    on_new_thread([] {
        // The slot is made nonzero first, so the 0 read after the attach must come from the
        // attach. The detach below is the opposite case and keeps the id.
        set_error_id(IDS_READ_ERROR);
        EXPECT_TRUE(library_entry(module_instance(), ENTRY_THREAD_ATTACH));
        EXPECT_EQ(get_error_id(), 0u);
        set_error_id(IDS_READ_ERROR);
        EXPECT_TRUE(library_entry(module_instance(), ENTRY_THREAD_DETACH));
        EXPECT_EQ(get_error_id(), (uint32_t)IDS_READ_ERROR);
    });
}

// Detach and attach again, as a process does when it unloads and reloads the
// library; an attach without a free slot fails and leaves the frame usable.
TEST(Entry, AttachFailsWithoutASlot) {
    uintptr_t instance = module_instance();
    EXPECT_NE(instance, 0u);  // the load already attached
    set_error_id(IDS_BAD_PAGE);
    // The detach has to come before the slots are used up: it releases the library's own slot, and
    // the id recorded just above then reads as 0.
    ASSERT_TRUE(library_entry(instance, ENTRY_PROCESS_DETACH));
    EXPECT_EQ(get_error_id(), 0u);

    std::vector<uint32_t> taken;
    // Takes slots until none is left, including the one just released; only then can the attach
    // below fail.
    for (uint32_t s; (s = tls_alloc()) != TLS_OUT_OF_INDEXES;) taken.push_back(s);
    EXPECT_FALSE(library_entry(instance, ENTRY_PROCESS_ATTACH));
    // Without a slot nothing is recorded, and nothing breaks.
    set_error_id(IDS_BAD_PAGE);
    EXPECT_EQ(get_error_id(), 0u);
    EXPECT_EQ(ORFXprint(0, 0, 0, 0), RC_PRINT_UNSUPPORTED);
    EXPECT_EQ(error_string(), "");
    // The slots go back before the second attach, which would otherwise fail as well and leave
    // later tests without an error slot.
    for (uint32_t s : taken) tls_free(s);

    ASSERT_TRUE(library_entry(instance, ENTRY_PROCESS_ATTACH));
    // The id recorded before the detach must not reappear in the new slot.
    EXPECT_EQ(get_error_id(), 0u);
    set_error_id(IDS_BAD_PAGE);
    EXPECT_EQ(error_string(), "Seek to non-existent page.");
}

TEST(Resources, VersionResourceValues) {
    EXPECT_EQ(std::vector<uint16_t>(VERSION_RESOURCE.fileVersion, VERSION_RESOURCE.fileVersion + 4),
              (std::vector<uint16_t>{5, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint16_t>(VERSION_RESOURCE.productVersion, VERSION_RESOURCE.productVersion + 4),
              (std::vector<uint16_t>{5, 0, 0, 0}));
    EXPECT_EQ(VERSION_RESOURCE.fileType, VERSION_FILE_TYPE_DLL);
    EXPECT_EQ(VERSION_RESOURCE.language, 0x0409);
    EXPECT_EQ(VERSION_RESOURCE.codePage, 1252);
    // The text form is stored apart from the numbers 5, 0, 0, 0 above, so a version change has to
    // touch both.
    EXPECT_STREQ(version_string("FileVersion"), "5.00.000");
    EXPECT_STREQ(version_string("ProductVersion"), "5.00.000");
    EXPECT_STREQ(version_string("FileDescription"), "Lumora TIFF Reader");
    EXPECT_EQ(version_string("Comments"), nullptr);
}

// The shared library attaches itself when it is loaded: its own error slot
// works from the first call, separately from the statically linked copy.
TEST(SharedLibrary, AttachesOnLoad) {
    // RTLD_NOW makes an unresolved function fail here rather than at its first call. RTLD_LOCAL
    // keeps the library's symbols out of the global lookup, so its functions are fetched with
    // dlsym.
    void *library = dlopen(TIF_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto print =
        reinterpret_cast<int32_t (*)(uint32_t, uint32_t, uint32_t, uint32_t)>(dlsym(library, "ORFXprint"));
    auto message = reinterpret_cast<int32_t (*)(char *, uint32_t)>(dlsym(library, "ORFXerror_string"));
    auto version = reinterpret_cast<const char *(*)()>(dlsym(library, "ORFXget_ver"));
    ASSERT_TRUE(print && message && version);
    on_new_thread([&] {
        // Starts as "x" so that the empty string has to be written by the call.
        char buffer[80] = "x";
        EXPECT_EQ(message(buffer, sizeof buffer), RC_OK);
        EXPECT_STREQ(buffer, "");
        EXPECT_EQ(print(0, 0, 0, 0), RC_PRINT_UNSUPPORTED);
        EXPECT_EQ(message(buffer, sizeof buffer), RC_OK);
        EXPECT_STREQ(buffer, "Lumora Internal Error: Tried to print TIFF file from DLL.");
        EXPECT_EQ(get_error_id(), 0u);  // the static copy's slot is another one
    });
    EXPECT_STREQ(version(), "TIFF File Reader V1.2");
    // Unloading comes last: the three function pointers and the version text belong to the
    // library.
    dlclose(library);
}

}  // namespace
