// SPDX-License-Identifier: GPL-2.0-or-later
// Power cuts over a whole /U of a 128 KB image on a 708-family host (section 1 in two steps).
#include "tests/e2e/powercut.h"

TEST(PowerCut, Image128KOn708FamilyHost) { powercut::check_recovery(powercut::case708()); }
