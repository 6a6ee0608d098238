// SPDX-License-Identifier: GPL-2.0-or-later
// Power cuts over a whole /U of a 64 KB image on a 128 KB part (section 1 and its second copy).
#include "tests/e2e/powercut.h"

TEST(PowerCut, Image64KOn128KPartWithSecondCopy) { powercut::check_recovery(powercut::case607()); }
