// SPDX-License-Identifier: GPL-2.0-or-later
// The environment variables: an empty one counts as unset everywhere, and
// the value test compares the whole value.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/environment.h"

namespace {

TEST(Environment, EmptyIsUnsetAndValuesAreWhole) {
    ::unsetenv("KVX_RUN_DIR");
    EXPECT_EQ(kvx_env(KvxVar::run_dir), nullptr);
    ::setenv("KVX_RUN_DIR", "", 1);
    EXPECT_EQ(kvx_env(KvxVar::run_dir), nullptr);
    ::setenv("KVX_RUN_DIR", "/run/x", 1);
    ASSERT_NE(kvx_env(KvxVar::run_dir), nullptr);
    EXPECT_STREQ(kvx_env(KvxVar::run_dir), "/run/x");
    ::unsetenv("KVX_RUN_DIR");

    ::setenv("KVX_ALLOW_TEST_IMAGE", "1", 1);
    EXPECT_TRUE(kvx_env_is(KvxVar::allow_test_image, "1"));
    ::setenv("KVX_ALLOW_TEST_IMAGE", "10", 1);
    EXPECT_FALSE(kvx_env_is(KvxVar::allow_test_image, "1"));
    ::setenv("KVX_ALLOW_TEST_IMAGE", "", 1);
    EXPECT_FALSE(kvx_env_is(KvxVar::allow_test_image, "1"));
    ::unsetenv("KVX_ALLOW_TEST_IMAGE");
}

TEST(Environment, EveryNameCarriesThePrefix) {
    for (KvxVar v : {KvxVar::sim, KvxVar::sim_trace, KvxVar::pci_access, KvxVar::sysfs_path, KvxVar::lock_file,
                     KvxVar::run_dir, KvxVar::parts_dir, KvxVar::state_dir, KvxVar::allow_test_image, KvxVar::sim_bus,
                     KvxVar::record, KvxVar::conf_dir})
        EXPECT_EQ(std::string(kvx_var_name(v)).rfind("KVX_", 0), 0u) << kvx_var_name(v);
}

}  // namespace
