# Entry points. A newcomer needs only `make run` and `make test`.
SHELL := /bin/bash
.ONESHELL:
.SHELLFLAGS := -euo pipefail -c
JOBS ?= $(shell nproc)
RESULTS := test-results

.PHONY: run test bench bench-webview bench-startup release setup build native native-sanitize web test-native test-sanitize test-web test-fuzz fuzz-long clean

# Installs, builds, then starts the devserver and the program against it.
run: setup build
	./scripts/run-local.sh

# Installs, builds and runs every test, ending with one summary line over all runners. The web tests run
# with the processor to themselves (their cores and databases answer within fixed times): the sanitizer
# build starts beside them at the lowest priority, taking only the time they leave idle, and its tests (the
# fuzz targets' among them) wait until they are done, then go on beside the native tests, whose end-to-end
# run mostly waits on the program. The sanitizer side's output follows once both are done.
test: setup build
	rm -rf $(RESULTS) && mkdir -p $(RESULTS)
	status=0
	( sanitized=0
	  nice -n 19 $(MAKE) --no-print-directory native-sanitize || exit 1
	  while [ ! -e $(RESULTS)/.web-done ]; do sleep 1; done
	  $(MAKE) --no-print-directory test-sanitize || sanitized=1
	  $(MAKE) --no-print-directory test-fuzz || sanitized=1
	  exit $$sanitized ) >$(RESULTS)/sanitize.log 2>&1 &
	sanitizing=$$!
	$(MAKE) --no-print-directory test-web || status=1
	touch $(RESULTS)/.web-done
	$(MAKE) --no-print-directory test-native || status=1
	wait $$sanitizing || status=1
	cat $(RESULTS)/sanitize.log
	python3 scripts/test-summary.py $(RESULTS)
	exit $$status

# Prints benchmark figures (not a test): OpenSSL's own Ed25519 and AES-128-GCM rates beside the MLS
# library's PrivateMessage rate; the command surface's add and join beside the library's; the engine's
# state-file save time against the store's size.
bench: native
	./build/default/native/mls_bench/mls-bench
	./build/default/native/mls_bench/command-host-bench
	./build/default/native/engine_bench/engine-bench

# Prints start-up time and memory figures (not a test): the program under Xvfb against the devserver,
# fresh and signed in, beside a bare WebKitGTK window (tests/e2e/bench_startup.py; BENCH_ARGS="--runs 9").
# The devserver takes fixed ports: on a shared machine run
# `unshare -n sh -c 'ip link set lo up && make bench-startup'`.
bench-startup: web
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS) --target zelquin zelquin-bench-bare-webview \
	  zelquin-e2e-desktop-bus zelquin-e2e-x-window
	bin=build/default
	xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- python3 tests/e2e/bench_startup.py \
	  --program $$bin/native/shell/zelquin --bare-webview $$bin/tests/e2e/zelquin-bench-bare-webview \
	  --desktop-bus $$bin/tests/e2e/zelquin-e2e-desktop-bus --x-window $$bin/tests/e2e/zelquin-e2e-x-window \
	  --results $(RESULTS) $(BENCH_ARGS)

setup: .setup-stamp
.setup-stamp: scripts/setup.sh web/package-lock.json
	./scripts/setup.sh
	touch $@

# The database benchmark in the program's own page under Xvfb (figures, not a test).
bench-webview: build
	(cd web && npm run bench:webview -w @zelquin/worker)
	xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- python3 tests/e2e/run.py --bench-webview \
	  --program build/default/native/shell/zelquin --updatable-program build/default/tests/e2e/zelquin-e2e-updatable \
	  --desktop-bus build/default/tests/e2e/zelquin-e2e-desktop-bus --x-window build/default/tests/e2e/zelquin-e2e-x-window \
	  --results test-results

build: web native

native:
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

# The program as shipped (build/release/native/shell/zelquin): its debug information moved to zelquin.debug
# beside it.
release: web
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

# The code the native tests check (not the GTK program, its end-to-end helpers or the benchmarks), with
# AddressSanitizer and UndefinedBehaviorSanitizer, built by clang with the fuzzers' coverage so that the
# fuzz targets are part of the same build.
native-sanitize:
	cmake --preset sanitize >/dev/null
	cmake --build --preset sanitize -j $(JOBS)

web:
	cd web && npm run build && npx tsc -b

test-native:
	ctest --preset default -j $(JOBS) --output-junit $(CURDIR)/$(RESULTS)/native.xml

test-sanitize:
	ctest --preset sanitize -j $(JOBS) --output-junit $(CURDIR)/$(RESULTS)/native-sanitize.xml

# The fuzz targets (libFuzzer, in the sanitizer build) for a short fixed run.
test-fuzz:
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	ctest --preset fuzz --output-junit $(CURDIR)/$(RESULTS)/fuzz.xml

# Both fuzz targets for minutes each (FUZZ_SECONDS, default 300), outside `make test`; prints executions.
fuzz-long:
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	./scripts/fuzz-long.sh

test-web:
	cd web && npx vitest run --reporter=default --reporter=junit --outputFile.junit=$(CURDIR)/$(RESULTS)/web.xml

clean:
	rm -rf build web/dist $(RESULTS)
