// The modules beside the executable, as the tests (one folder below it) find them.
#include <gtest/gtest.h>

#include "platform/module_loader.h"

namespace {

// The structured binding gives each pair its two names, so the loop body reads as one load.
// EXPECT_NE lets the loop go on after a failure, so one run reports every module that did not
// load, each with the loader's own reason.
TEST(ModuleLoader, EveryModuleLoadsFromTheTestsFolder) {
    struct Case {
        const char *module;
        const char *entry;
    };
    for (const auto &[module, entry] : {Case{"lanternix-http.so", "lanternix_http_transport"},
                                        Case{"lanternix-keychain.so", "lanternix_keychain_module"},
                                        Case{"lanternix-spell.so", "lanternix_spell_engine"},
                                        Case{"lanternix-mime.so", "lanternix_mime_reader"},
                                        Case{"lanternix-fonts.so", "lanternix_fonts_fontconfig"},
                                        Case{"lanternix-desktop.so", "lanternix_desktop_gio"},
                                        Case{"lanternix-imaging.so", "lanternix_imaging_backend"},
                                        Case{"lanternix-vision.so", "lanternix_vision_backend"}})
        EXPECT_NE(platform::load_module(module, entry), nullptr) << platform::module_failure(module);
}

// module_failure takes just the file name, so each load_module call has to come before the
// question about it.
TEST(ModuleLoader, AModuleThatDoesNotLoadIsNamedWithTheReason) {
    EXPECT_EQ(platform::load_module("lanternix-absent.so", "entry"), nullptr);
    EXPECT_EQ(platform::module_failure("lanternix-absent.so"),
              "lanternix-absent.so could not be loaded: not found beside the executable");
    // A module that loads but lacks the entry asked for.
    EXPECT_EQ(platform::load_module("lanternix-mime.so", "lanternix_no_such_entry"), nullptr);
    // The missing entry's name can reach this message only through the load_module call just
    // above, which was given a different entry than the loading test uses for the same file.
    EXPECT_EQ(platform::module_failure("lanternix-mime.so"),
              "lanternix-mime.so could not be loaded: it has no lanternix_no_such_entry");
}

} // namespace
