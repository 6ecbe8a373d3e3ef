// Tests of the run-time loader: every export of the built plug-in resolves
// by name, and libraries that cannot serve leave nothing loaded.
#include <gtest/gtest.h>

#include "host/plugin_loader.h"

namespace {

TEST(PluginLoader, ResolvesEveryExportOfThePlugin) {
    PluginApi api;
    std::string error;
    ASSERT_TRUE(load_plugin(TIF_PLUGIN_PATH, &api, &error)) << error;
    EXPECT_NE(api.library, nullptr);
    const void *slots[] = {
        reinterpret_cast<const void *>(api.set_ext),
        reinterpret_cast<const void *>(api.init_image),
        reinterpret_cast<const void *>(api.close_image),
        reinterpret_cast<const void *>(api.open),
        reinterpret_cast<const void *>(api.close_keep),
        reinterpret_cast<const void *>(api.read_rows),
        reinterpret_cast<const void *>(api.set_row),
        reinterpret_cast<const void *>(api.build_dib_head),
        reinterpret_cast<const void *>(api.error_string),
        reinterpret_cast<const void *>(api.get_ver),
        reinterpret_cast<const void *>(api.set_page),
        reinterpret_cast<const void *>(api.get_page),
        reinterpret_cast<const void *>(api.verify_img),
#if !defined(_WIN32)
        // libtifmem.so's calls, through the plug-in's handle.
        reinterpret_cast<const void *>(api.mem_handle),
        reinterpret_cast<const void *>(api.mem_unlock),
        reinterpret_cast<const void *>(api.mem_free),
#endif
    };
    for (size_t i = 0; i < sizeof slots / sizeof slots[0]; ++i)
        EXPECT_NE(slots[i], nullptr) << "export " << i;
    // The pointers reach the loaded code.
    const uint8_t header[2] = {'M', 'M'};
    EXPECT_EQ(api.verify_img(header, 0, 0), 1);
    EXPECT_STREQ(api.get_ver(), "TIFF File Reader V1.2");
    unload_plugin(&api);
    EXPECT_EQ(api.library, nullptr);
    EXPECT_EQ(api.get_ver, nullptr);
}

TEST(PluginLoader, FailuresLeaveNothingLoaded) {
    struct Case {
        const char *path;
        const char *messagePart;
    };
    const Case cases[] = {
        {"/nonexistent/libtif.so", "cannot load"},
        {"libm.so.6", "ORFXinit_image"},  // a real library without the exports
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        PluginApi api;
        api.library = reinterpret_cast<void *>(1);  // whatever was there is cleared
        std::string error;
        EXPECT_FALSE(load_plugin(c.path, &api, &error));
        EXPECT_NE(error.find(c.messagePart), std::string::npos) << error;
        EXPECT_EQ(api.library, nullptr);
        EXPECT_EQ(api.init_image, nullptr);
    }
}

}  // namespace
