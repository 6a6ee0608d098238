// SPDX-License-Identifier: GPL-2.0-or-later
// Power cuts over a whole /U: a 64 KB image on a 128 KB part (section 1 and
// its second copy), and a 128 KB image on a 708-family host.
#include "tests/e2e/powercut.h"

TEST(PowerCut, Image64KOn128KPartWithSecondCopy) { powercut::check_recovery(powercut::case607()); }
TEST(PowerCut, Image128KOn708FamilyHost) { powercut::check_recovery(powercut::case708()); }
