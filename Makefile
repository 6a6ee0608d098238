# SPDX-License-Identifier: GPL-2.0-or-later
# Thin wrapper over CMake: make, make check, make demo, make deps,
# make install, make uninstall, make deb, make bench, make fuzz.
BUILD ?= build
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)
MAKEFLAGS += --no-print-directory

# Where make install puts things (DESTDIR is prepended to all of them).
PREFIX ?= /usr/local
BINDIR ?= $(PREFIX)/bin
MANDIR ?= $(PREFIX)/share/man

# A build folder configured before keeps its build type (the sanitizer build
# stays Debug when make install or a test reconfigures it).
CONFIGURE = cmake -S . -B $(BUILD) $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DCMAKE_BUILD_TYPE=Release) \
	-DCMAKE_INSTALL_PREFIX=$(PREFIX) -DCMAKE_INSTALL_BINDIR=$(BINDIR) -DCMAKE_INSTALL_MANDIR=$(MANDIR)

# What make check and make demo need; make deps installs it (as root).
DEPS_GROUPS ?= programs tests peers

.PHONY: all build check demo bench fuzz clean deps install uninstall deb

all: build

build:
	@$(CONFIGURE) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@head -n 1 $(BUILD)/kvx-summary.txt

deps:
	@sh scripts/install-deps.sh $(DEPS_GROUPS)

check: deps build
	@status=0; (cd $(BUILD) && ctest --output-on-failure -j $(JOBS)) || status=$$?; \
	sh scripts/show-skips.sh $(BUILD); exit $$status

demo:
	@sh demo/run-demo.sh --build $(BUILD) --jobs $(JOBS)

install:
	@$(CONFIGURE) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target programs
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD)

# Nothing installed from this build folder (or uninstalled already): one
# line, and nothing to fail.
uninstall:
	@if [ ! -f "$(BUILD)/install_done.txt" ]; then \
		echo "make uninstall: nothing to remove: no install from $(BUILD) is recorded (or it was uninstalled)"; \
	else DESTDIR="$(DESTDIR)" cmake -DBUILD=$(BUILD) -P cmake/uninstall.cmake; fi

deb:
	@sh scripts/build-deb.sh $(BUILD)/deb $(JOBS)

bench:
	@sh scripts/install-deps.sh bench
	@cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DKVX_BENCH=ON >/dev/null
	@cmake --build $(BUILD)-bench -j $(JOBS)
	@sh bench/run-bench.sh $(BUILD)-bench

# The parsers of outside input under libFuzzer (clang); not part of make
# check. FUZZ_RUNS inputs per target (FUZZ_JOBS processes), FUZZ_TARGETS a subset.
fuzz:
	@sh scripts/install-deps.sh fuzz
	@JOBS=$(JOBS) sh scripts/fuzz.sh $(BUILD)-fuzz $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-san $(BUILD)-fuzz
