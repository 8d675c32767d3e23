#!/usr/bin/python3
"""A small live RTSP server for tests: one mount with a moving test picture and an optional tone.

Prints one line "READY rtsp://127.0.0.1:PORT/MOUNT" once it listens, then serves until SIGTERM or
SIGINT. Runs under Debian's own python3 (the GObject bindings live there, not in other pythons).
Exit status 2: a bad option or a missing GStreamer element.
"""

import argparse
import signal
import sys

try:
    import gi

    gi.require_version("Gst", "1.0")
    gi.require_version("GstRtsp", "1.0")
    gi.require_version("GstRtspServer", "1.0")
    from gi.repository import GLib, Gst, GstRtsp, GstRtspServer
except (ImportError, ValueError) as error:
    print(f"rtsp_test_server: GStreamer RTSP server bindings missing: {error}", file=sys.stderr)
    sys.exit(2)

ROLE = "viewer"


def fail(message):
    print(f"rtsp_test_server: {message}", file=sys.stderr)
    sys.exit(2)


def parse_size(text):
    try:
        width, height = (int(part) for part in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected WxH, got {text!r}")
    if width <= 0 or height <= 0 or width % 2 or height % 2:
        raise argparse.ArgumentTypeError(f"expected an even, positive WxH, got {text!r}")
    return width, height


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0, help="0: any free port")
    parser.add_argument("--mount", default="/cam")
    parser.add_argument("--size", type=parse_size, default=(640, 360), metavar="WxH")
    parser.add_argument("--fps", type=int, default=25)
    parser.add_argument("--keyint", type=int, default=0, help="frames between key frames; 0: 2*fps")
    parser.add_argument("--bitrate", type=int, default=1000, help="kbit/s")
    parser.add_argument("--video", choices=["h264", "h265", "none"], default="h264")
    parser.add_argument("--audio", choices=["aac", "pcmu", "pcma", "opus", "none"], default="none")
    parser.add_argument("--tone-hz", type=int, default=440)
    parser.add_argument("--user", default="")
    parser.add_argument("--password-file", default="")
    parser.add_argument("--basic", action="store_true", help="basic instead of digest authentication")
    parser.add_argument("--intra-refresh", action="store_true",
                        help="periodic intra refresh instead of IDR pictures (h264)")
    args = parser.parse_args()
    if not args.mount.startswith("/"):
        parser.error("--mount must start with /")
    if args.fps <= 0 or args.bitrate <= 0 or args.keyint < 0 or args.tone_hz <= 0:
        parser.error("--fps, --bitrate and --tone-hz must be positive, --keyint not negative")
    if not 0 <= args.port <= 65535:
        parser.error("--port out of range")
    if args.video == "none" and args.audio == "none":
        parser.error("nothing to serve: --video none and --audio none")
    if bool(args.user) != bool(args.password_file):
        parser.error("--user and --password-file go together")
    if args.basic and not args.user:
        parser.error("--basic needs --user")
    if args.intra_refresh and args.video != "h264":
        parser.error("--intra-refresh is for h264")
    return args


def require(*names):
    missing = [name for name in names if Gst.ElementFactory.find(name) is None]
    if missing:
        fail("GStreamer element(s) not installed: " + ", ".join(missing)
             + " (x265enc and voaacenc come with gstreamer1.0-plugins-bad)")


def video_branch(args, pay):
    if args.video == "none":
        return None
    width, height = args.size
    keyint = args.keyint or 2 * args.fps
    # I420 straight from the source: no converter in the way on a 2-core machine.
    source = (f"videotestsrc is-live=true pattern=ball ! "
              f"video/x-raw,format=I420,width={width},height={height},framerate={args.fps}/1")
    if args.video == "h264":
        require("x264enc", "rtph264pay")
        refresh = " intra-refresh=true" if args.intra_refresh else ""
        # One thread gives one slice a picture: zerolatency's sliced threads would make the
        # payloader repeat SPS/PPS between slices of one picture, which decoders take for a new one.
        return (f"{source} ! x264enc tune=zerolatency speed-preset=ultrafast threads=1 aud=false "
                f"key-int-max={keyint} bitrate={args.bitrate}{refresh} ! "
                f"rtph264pay name={pay} pt=96 config-interval=-1")
    require("x265enc", "rtph265pay")
    return (f"{source} ! x265enc tune=zerolatency speed-preset=ultrafast key-int-max={keyint} "
            f"bitrate={args.bitrate} ! rtph265pay name={pay} pt=96 config-interval=-1")


def audio_branch(args, pay):
    if args.audio == "none":
        return None

    def tone(rate, fmt="S16LE"):
        # 20 ms buffers, the usual packet time, so payloaders need not split or wait.
        return (f"audiotestsrc is-live=true wave=sine freq={args.tone_hz} samplesperbuffer={rate // 50} ! "
                f"audio/x-raw,format={fmt},rate={rate},channels=1")

    if args.audio == "pcmu":
        require("mulawenc", "rtppcmupay")
        return f"{tone(8000)} ! mulawenc ! rtppcmupay name={pay} pt=0"
    if args.audio == "pcma":
        require("alawenc", "rtppcmapay")
        return f"{tone(8000)} ! alawenc ! rtppcmapay name={pay} pt=8"
    if args.audio == "opus":
        require("opusenc", "rtpopuspay")
        return f"{tone(48000)} ! opusenc ! rtpopuspay name={pay} pt=97"
    # AAC as cameras send it: mpeg4-generic (RFC 3640) at 16 kHz.
    require("rtpmp4gpay")
    if Gst.ElementFactory.find("avenc_aac") is not None:
        return f"{tone(16000, 'F32LE')} ! avenc_aac bitrate=32000 ! rtpmp4gpay name={pay} pt=97"
    require("voaacenc")
    return f"{tone(16000)} ! voaacenc bitrate=32000 ! rtpmp4gpay name={pay} pt=97"


def read_password(path):
    try:
        with open(path, encoding="utf-8") as file:
            return file.readline().rstrip("\r\n")
    except OSError as error:
        fail(f"cannot read the password file: {error}")


def main():
    args = parse_args()
    Gst.init(None)

    branches = []
    for make in (video_branch, audio_branch):
        branch = make(args, f"pay{len(branches)}")
        if branch:
            branches.append(branch)
    pipeline = " ".join(branches)
    # Catches a bad pipeline now rather than at the first client's DESCRIBE.
    try:
        Gst.parse_launch(pipeline)
    except GLib.Error as error:
        fail(f"cannot build the pipeline: {error.message}")

    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))

    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(f"( {pipeline} )")
    # One pipeline for every client, so several viewers and reconnects see the same stream.
    factory.set_shared(True)
    # Not seekable, like a camera: otherwise each PLAY with a Range flushes the shared pipeline
    # and restarts the timestamps every other viewer sees.
    factory.set_publish_clock_mode(GstRtspServer.RTSPPublishClockMode.CLOCK_AND_OFFSET)

    if args.user:
        password = read_password(args.password_file)
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, ROLE)
        if args.basic:
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, password), token)
        else:
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
            auth.add_digest(args.user, password, token)
        server.set_auth(auth)
        permissions = GstRtspServer.RTSPPermissions()
        permissions.add_permission_for_role(ROLE, GstRtspServer.RTSP_PERM_MEDIA_FACTORY_ACCESS, True)
        permissions.add_permission_for_role(ROLE, GstRtspServer.RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, True)
        factory.set_permissions(permissions)

    server.get_mount_points().add_factory(args.mount, factory)

    # attach() answers 0 instead of raising when the port cannot be bound.
    port = server.get_bound_port() if server.attach(None) != 0 else -1
    if port <= 0:
        fail(f"cannot listen on 127.0.0.1:{args.port}")

    loop = GLib.MainLoop()

    def quit_loop():
        loop.quit()
        return GLib.SOURCE_REMOVE

    for number in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, number, quit_loop)

    print(f"READY rtsp://127.0.0.1:{port}{args.mount}", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
