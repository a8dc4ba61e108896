# Marlune: `make run` builds and starts the program, `make test` runs every suite.
# Both install whatever is missing first (Debian packages, npm packages from the lock files).

BUILD_DIR ?= build
JOBS ?= 2

# Install locations: `make install PREFIX=~/.local` installs for one user without root;
# DESTDIR stages the files for a package.
PREFIX ?= /usr/local
DESTDIR ?=
BINDIR = $(PREFIX)/bin
DATADIR = $(PREFIX)/share
ICON_SIZES = 16 22 24 32 48 64 128 256 512
PROGRAM = $(BUILD_DIR)/host/platform/gtk/marlune

.PHONY: all deps pages program build bundle deb run test test-core test-pages test-e2e bench bench-render bench-soak bench-history bench-ask clean format install uninstall

all: build

deps: $(BUILD_DIR)/.deps-stamp pages/node_modules/.stamp e2e/node_modules/.stamp

$(BUILD_DIR)/.deps-stamp: scripts/install-deps
	./scripts/install-deps
	@mkdir -p $(BUILD_DIR) && touch $@

pages/node_modules/.stamp: pages/package-lock.json
	cd pages && npm ci --no-audit --no-fund
	@touch $@

e2e/node_modules/.stamp: e2e/package-lock.json
	cd e2e && npm ci --no-audit --no-fund
	@touch $@

# The pages are built again only when what goes into them changed: their sources, the
# shared assets, the configuration or the lock file. Vite rewrites every file it emits, and
# a rewritten file is embedded and linked again, so an unneeded page build costs a relink.
PAGES_OUT = pages/dist/.vite/manifest.json
PAGES_SOURCES = $(shell find pages/src assets/public -type f 2>/dev/null) \
  $(wildcard pages/index.html pages/*.config.* pages/tsconfig*.json pages/package.json pages/package-lock.json)

pages: $(PAGES_OUT)

$(PAGES_OUT): $(PAGES_SOURCES) | deps
	cd pages && npx vite build --logLevel warn
	@touch $@

# Configures once (or when CMAKE_FLAGS are given: `make build CMAKE_FLAGS=-DMARLUNE_VERSION=0.4.0`);
# afterwards `cmake --build` notices changed CMake files by itself. Nothing changed: nothing
# is compiled or linked.
CMAKE_FLAGS ?=
build: pages
	@if [ ! -f $(BUILD_DIR)/CMakeCache.txt ] || [ -n "$(CMAKE_FLAGS)" ]; then \
	  cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null; \
	fi
	cmake --build $(BUILD_DIR) -j$(JOBS)

# The release archive Marlune-<version>-linux-<arch>.tar.gz in BUILD_DIR; prints how to sign it.
# A release build dir is configured with the update endpoint and public key (see README).
bundle: build
	./scripts/make-bundle $(BUILD_DIR)

# The Debian package marlune_<version>_<arch>.deb in BUILD_DIR (no update endpoint in it:
# the package manager updates it). Checked with lintian when lintian is installed.
deb: build
	./scripts/make-deb $(BUILD_DIR)

run: build
	./scripts/run $(BUILD_DIR)/host/platform/gtk/marlune

test: build
	./scripts/test-all $(BUILD_DIR)

test-core: build
	./scripts/test-all $(BUILD_DIR) core

test-pages: deps
	./scripts/test-all $(BUILD_DIR) pages

test-e2e: build
	./scripts/test-all $(BUILD_DIR) e2e

bench: build
	node bench/startup.mjs $(BUILD_DIR)/host/platform/gtk/marlune
	node bench/summon.mjs $(BUILD_DIR)/host/platform/gtk/marlune

# Streams 2, 20 and 100 KB replies in 4-character chunks (the 100 KB run takes minutes).
bench-render: build
	node bench/render.mjs $(BUILD_DIR)/host/platform/gtk/marlune

# 100,000 generated messages: search, first screen, appends, kills during a streamed reply,
# and start-up with that history present (takes several minutes).
bench-history: build
	node bench/history.mjs $(BUILD_DIR)

# From the window shown for "Ask about selection" to the quote in the message box, 40 asks.
bench-ask: build
	node bench/ask.mjs $(BUILD_DIR)/host/platform/gtk/marlune

# Memory after use: 50 streamed 20 KB replies with Clear, one of 100 KB, then hidden (takes long).
bench-soak: build
	node bench/soak.mjs $(BUILD_DIR)/host/platform/gtk/marlune

# The program, its desktop entry (named after the app id, as the portals expect), the
# icon in the hicolor theme and the AppStream metainfo. Builds first when there is no program.
# The program alone, without the test programs.
program: pages
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD_DIR) -j$(JOBS) --target marlune

install:
	@test -x $(PROGRAM) || $(MAKE) program
	install -Dm755 $(PROGRAM) $(DESTDIR)$(BINDIR)/marlune
	install -d $(DESTDIR)$(DATADIR)/applications
	sed 's|@BINDIR@|$(BINDIR)|g' data/com.marlune.app.desktop.in > $(DESTDIR)$(DATADIR)/applications/com.marlune.app.desktop
	chmod 644 $(DESTDIR)$(DATADIR)/applications/com.marlune.app.desktop
	install -Dm644 data/com.marlune.app.metainfo.xml $(DESTDIR)$(DATADIR)/metainfo/com.marlune.app.metainfo.xml
	install -Dm644 data/com.marlune.app.svg $(DESTDIR)$(DATADIR)/icons/hicolor/scalable/apps/com.marlune.app.svg
	for s in $(ICON_SIZES); do \
	  install -Dm644 data/icons/$$s/com.marlune.app.png $(DESTDIR)$(DATADIR)/icons/hicolor/$${s}x$${s}/apps/com.marlune.app.png || exit 1; \
	done
	@# Caches are the target system's business when staging for a package.
	@if [ -z "$(DESTDIR)" ]; then \
	  gtk-update-icon-cache -q -t $(DATADIR)/icons/hicolor 2>/dev/null || true; \
	  update-desktop-database -q $(DATADIR)/applications 2>/dev/null || true; \
	fi

uninstall:
	rm -f $(DESTDIR)$(BINDIR)/marlune
	rm -f $(DESTDIR)$(DATADIR)/applications/com.marlune.app.desktop
	rm -f $(DESTDIR)$(DATADIR)/metainfo/com.marlune.app.metainfo.xml
	rm -f $(DESTDIR)$(DATADIR)/icons/hicolor/scalable/apps/com.marlune.app.svg
	for s in $(ICON_SIZES); do rm -f $(DESTDIR)$(DATADIR)/icons/hicolor/$${s}x$${s}/apps/com.marlune.app.png; done
	@if [ -z "$(DESTDIR)" ]; then \
	  gtk-update-icon-cache -q -t $(DATADIR)/icons/hicolor 2>/dev/null || true; \
	  update-desktop-database -q $(DATADIR)/applications 2>/dev/null || true; \
	fi

format:
	clang-format -i host/core/*.cpp host/core/*.hpp host/core/tests/*.cpp host/platform/gtk/*.cpp host/platform/gtk/*.hpp host/tools/*.cpp bench/*.cpp

clean:
	rm -rf $(BUILD_DIR) pages/dist
