#!/usr/bin/env python3
"""Takes the README's two pictures of the Windows program under Wine, each window whole:
the main window after an update, and the About box over the main window. Uses the Wine
test's session (its virtual display, Wine prefix, simulated FTD2XX.dll and helper).

Usage: screenshots.py --build BUILD_DIR --out DOCS_DIR   (BUILD_DIR: the Windows build tree)"""

import argparse
import os
import subprocess
import sys

import wine_ui_test as wine


def save_window(session, rect, path):
    """Saves the part of the screen inside rect (left, top, right, bottom) as a PNG."""
    left, top, right, bottom = rect
    data = subprocess.run(["import", "-display", session.env["DISPLAY"], "-window", "root",
                           "-depth", "8", "ppm:-"], env=session.env, stdout=subprocess.PIPE,
                          check=True).stdout
    subprocess.run(["convert", "ppm:-", "-crop", "%dx%d+%d+%d" % (right - left, bottom - top,
                                                                  left, top),
                    "+repage", "-strip", path], input=data, check=True)
    print("wrote %s (%d x %d)" % (path, right - left, bottom - top), flush=True)


def main_window_after_update(build, out):
    session = wine.Session(build, "readme-main", "beside", "healthy")
    try:
        session.start()
        session.wait_log("Disconnect device please.", wine.UPDATE_S)
        save_window(session, session.main_window()["window"],
                    os.path.join(out, "screenshot-main.png"))
    finally:
        session.stop()


def about_box(build, out):
    session = wine.Session(build, "readme-about", "beside", "healthy")
    try:
        session.start()
        session.wait_log("Device detected.", 60)
        session.key("alt+question")
        about = wine.wait_for("About box open", 20, lambda: session.dialog(wine.ABOUT_CAPTION))
        # The box and the main window it belongs to, both whole.
        window = session.main_window()["window"]
        box = about["rect"]
        rect = (min(window[0], box[0]), min(window[1], box[1]), max(window[2], box[2]),
                max(window[3], box[3]))
        save_window(session, rect, os.path.join(out, "screenshot-about.png"))
    finally:
        session.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    build, out = os.path.abspath(args.build), os.path.abspath(args.out)
    try:
        main_window_after_update(build, out)
        about_box(build, out)
    except wine.Failure as failure:
        print("FAILED: %s" % failure, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
