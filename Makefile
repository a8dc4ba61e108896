# Marlune: `make run` builds and starts the program, `make test` runs every suite.
# Both install whatever is missing first (Debian packages, npm packages from the lock files).

BUILD_DIR ?= build
JOBS ?= 2

.PHONY: all deps pages build bundle run test test-core test-pages test-e2e bench bench-render bench-soak clean format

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

pages: deps
	cd pages && npx vite build --logLevel warn

build: pages
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD_DIR) -j$(JOBS)

# The release archive Marlune-<version>-linux-<arch>.tar.gz in BUILD_DIR; prints how to sign it.
bundle: build
	./scripts/make-bundle $(BUILD_DIR)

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

# Memory after use: 50 streamed 20 KB replies with Clear, one of 100 KB, then hidden (takes long).
bench-soak: build
	node bench/soak.mjs $(BUILD_DIR)/host/platform/gtk/marlune

format:
	clang-format -i host/core/*.cpp host/core/*.hpp host/core/tests/*.cpp host/platform/gtk/*.cpp host/platform/gtk/*.hpp host/tools/*.cpp

clean:
	rm -rf $(BUILD_DIR) pages/dist
