# The tarny-server image: the server alone, as a non-root user, on Debian 12 (bookworm).
#
#   make build                         # writes the browser application to embed/webui
#   podman build -t tarny-server .     # or: docker build -f Containerfile -t tarny-server .
#   podman run -d -p 8084:8084 --add-host=host.docker.internal:host-gateway tarny-server
#
# The browser application is not built here: Debian 12's Node.js is too old for its tool
# chain, so the image compiles in the page that `make build` already wrote to embed/webui.
#
# Settings (environment, read once at start; unset means the server's built-in default):
#   TARNY_OPEN_METEO_BASE_URL       the forecast service (https://api.open-meteo.com)
#   TARNY_SENSOR_SERVICE_BASE_URL   the indoor sensor-data service
#                                   (https://sensor-data.tarny.invalid, a placeholder: set yours)
#   TARNY_RADAR_SERVICE_BASE_URL    the rain-radar image service (https://image.buienradar.nl)
#   TARNY_NTP_HOST                  the time daemon asked for the clock accuracy (127.0.0.1)
#   TARNY_NTP_FALLBACK_HOST         asked when the first gives no reply (host.docker.internal)
#   TARNY_NEW_CONNECTION_PUSH       who gets the full state when a browser connects (everyone;
#                                   or newcomer)
#   TARNY_ALLOWED_HOSTS             the host names a request may name (empty: any)
#   TZ                              the server's time zone: its log and the midnight date (UTC)
# The configuration is /etc/tarny-server/system-config.json (the example configuration):
# mount your own over it, or pass another path after the image name: -c /path/to/config.json.

ARG BUILD_BASE=docker.io/library/debian:bookworm
ARG RUN_BASE=docker.io/library/debian:bookworm-slim

# The build context, checked before anything slow starts: without the built page there is
# nothing to compile in.
FROM ${BUILD_BASE} AS sources
COPY . /src
RUN test -f /src/embed/webui/index.html || { \
      echo "embed/webui/index.html is missing from the build context: run make build first" >&2; \
      exit 1; }

FROM ${BUILD_BASE} AS build
ARG DEBIAN_FRONTEND=noninteractive
# GoogleTest is only needed because the project's configure step finds it; nothing of it is
# built here. build-essential brings dpkg-dev, whose dpkg-buildflags gives the hardening flags.
RUN apt-get update -qq \
 && apt-get install -y -qq --no-install-recommends \
      build-essential cmake ninja-build ccache pkg-config \
      libboost1.81-dev libboost-json1.81-dev libcurl4-openssl-dev libfmt-dev \
      libgtest-dev libgmock-dev \
 && apt-get clean && rm -rf /var/lib/apt/lists/*
COPY --from=sources /src /src
# The compiler cache outlives the build (a cache mount: podman, or docker with BuildKit), so a
# rebuild after a small change is quick; its figures for this build end up in the build log.
# With Debian's hardening flags, as the packages (TARNY_HARDENING).
ENV CCACHE_DIR=/ccache
RUN --mount=type=cache,target=/ccache,id=tarny-server-ccache \
    ccache --zero-stats >/dev/null \
 && cmake -S /src -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNY_WEB_BUILD=OFF \
      -DTARNY_HARDENING=ON \
 && cmake --build /build --target tarny-server \
 && ccache --show-stats \
 && strip /build/tarny-server \
 && /build/tarny-server -v

FROM ${RUN_BASE}
ARG DEBIAN_FRONTEND=noninteractive
# The libraries the executable links (the C and C++ run-time libraries are in the base) and
# the CA certificates of the HTTPS services.
RUN apt-get update -qq \
 && apt-get install -y -qq --no-install-recommends \
      libboost-json1.81.0 libcurl4 libfmt9 ca-certificates \
 && apt-get clean && rm -rf /var/lib/apt/lists/* \
 && groupadd --gid 10001 tarny-server \
 && useradd --uid 10001 --gid 10001 --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin --no-log-init tarny-server
COPY --from=build /build/tarny-server /usr/local/bin/tarny-server
COPY --from=sources /src/config/system-config.example.json /etc/tarny-server/system-config.json
USER 10001:10001
# Last, so that a new version or base name rebuilds none of the layers above.
ARG RUN_BASE
# Keep equal to the VERSION file (scripts/container-test checks it).
ARG VERSION=2.2.0
LABEL org.opencontainers.image.title="tarny-server" \
      org.opencontainers.image.description="Dashboard server: time, weather and rain radar pushed to a browser page" \
      org.opencontainers.image.version="${VERSION}" \
      org.opencontainers.image.base.name="${RUN_BASE}"
EXPOSE 8084
# The server ends its connections and exits 0 within 5 seconds of SIGTERM.
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/local/bin/tarny-server"]
CMD ["-c", "/etc/tarny-server/system-config.json"]
