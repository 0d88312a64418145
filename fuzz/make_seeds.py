#!/usr/bin/env python3
"""Writes the fuzz target's seed corpus: information dictionaries shaped like
those of real application bundles, as XML and as binary property lists, and
a few non-dictionary and edge-shaped lists, and one dictionary as XML in each
of the other encodings the reader takes. Run from anywhere:

    python3 fuzz/make_seeds.py [DIRECTORY]   (default: fuzz/seeds)
"""
import datetime
import os
import plistlib
import sys

APP = {
    "CFBundleDevelopmentRegion": "en",
    "CFBundleDisplayName": "Example",
    "CFBundleExecutable": "Example",
    "CFBundleIconFile": "AppIcon",
    "CFBundleIdentifier": "com.example.desktop",
    "CFBundleInfoDictionaryVersion": "6.0",
    "CFBundleName": "Example",
    "CFBundlePackageType": "APPL",
    "CFBundleShortVersionString": "4.12.3",
    "CFBundleSignature": "????",
    "CFBundleVersion": "4.12.3.1187",
    "LSMinimumSystemVersion": "10.10",
    "LSApplicationCategoryType": "public.app-category.productivity",
    "NSHighResolutionCapable": True,
    "NSPrincipalClass": "NSApplication",
    "NSHumanReadableCopyright": "Copyright \u00a9 2015 Example Ltd. All rights reserved.",
    "CFBundleURLTypes": [
        {"CFBundleURLName": "com.example.desktop.link",
         "CFBundleURLSchemes": ["example", "example-beta"]},
    ],
    "CFBundleDocumentTypes": [
        {"CFBundleTypeName": "Example Document",
         "CFBundleTypeRole": "Editor",
         "LSItemContentTypes": ["com.example.document"],
         "LSHandlerRank": "Owner"},
    ],
    "NSAppTransportSecurity": {"NSAllowsArbitraryLoads": False,
                               "NSExceptionDomains": {"example.com": {
                                   "NSIncludesSubdomains": True}}},
    "SUFeedURL": "https://updates.example.com/appcast.xml",
    "SUScheduledCheckInterval": 86400,
    "ExampleBuildNumber": -1,
    "ExampleRatio": 1.25,
    "ExampleBuildDate": datetime.datetime(2015, 6, 1, 12, 30, 0),
    "ExampleBlob": b"\x00\x01\x02\xfe\xffpayload",
}

FRAMEWORK = {
    "CFBundleDevelopmentRegion": "English",
    "CFBundleExecutable": "ExampleKit",
    "CFBundleIdentifier": "com.example.ExampleKit",
    "CFBundleInfoDictionaryVersion": "6.0",
    "CFBundleName": "ExampleKit",
    "CFBundlePackageType": "FMWK",
    "CFBundleShortVersionString": "2.0",
    "CFBundleVersion": "200",
}

HELPER = {
    "CFBundleIdentifier": "com.example.desktop.helper",
    "CFBundleExecutable": "Example Helper",
    "LSUIElement": True,
    "LSBackgroundOnly": 1,
    "CFBundleName": "Example Helper (\u65e5\u672c\u8a9e)",
}

SHARED = {  # the same value under many keys: binary lists share the object
    "CFBundleIdentifier": "com.example.shared",
    "A": ["same", "same", "same"],
    "B": {"x": "same", "y": "same"},
}

SEEDS = {
    "app": APP,
    "framework": FRAMEWORK,
    "helper": HELPER,
    "shared": SHARED,
    "empty-dict": {},
    "no-identifier": {"CFBundleName": "Nameless", "CFBundleVersion": "1"},
    "identifier-not-string": {"CFBundleIdentifier": 12345},
    "array-root": ["com.example.desktop", 1, True],
    "string-root": "com.example.desktop",
    "nested": {"CFBundleIdentifier": "com.example.nested",
               "Deep": [[[[{"k": [[["v"]]]}]]]]},
    "big-integers": {"CFBundleIdentifier": "com.example.ints",
                     "Max": 2**63 - 1, "Min": -2**63, "Unsigned": 2**64 - 1},
}

# The helper's dictionary as XML in other encodings: (seed name, byte-order
# mark, the name the declaration gives, Python's codec). Characters the
# codec lacks become character references.
ENCODED = [
    ("utf8-bom", b"\xef\xbb\xbf", "UTF-8", "utf-8"),
    ("utf16le-bom", b"\xff\xfe", "UTF-16", "utf-16-le"),
    ("utf16be-bom", b"\xfe\xff", "UTF-16", "utf-16-be"),
    ("utf32le-bom", b"\xff\xfe\x00\x00", "UTF-32", "utf-32-le"),
    ("utf32be-bom", b"\x00\x00\xfe\xff", "UTF-32", "utf-32-be"),
    ("utf16le-declared", b"", "UTF-16LE", "utf-16-le"),
    ("latin1-declared", b"", "ISO-8859-1", "latin-1"),
    ("shift-jis-declared", b"", "Shift_JIS", "shift_jis"),
]


def encoded_seeds():
    xml = plistlib.dumps(HELPER, fmt=plistlib.FMT_XML, sort_keys=True).decode("utf-8")
    for name, mark, declared, codec in ENCODED:
        text = xml.replace('encoding="UTF-8"', f'encoding="{declared}"', 1)
        yield f"helper.{name}.xml.plist", mark + text.encode(codec, errors="xmlcharrefreplace")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "seeds")
    os.makedirs(out, exist_ok=True)
    for name, value in SEEDS.items():
        for fmt, suffix in ((plistlib.FMT_XML, "xml"), (plistlib.FMT_BINARY, "bin")):
            try:
                data = plistlib.dumps(value, fmt=fmt, sort_keys=True)
            except OverflowError:
                continue  # a value one of the forms cannot hold
            with open(os.path.join(out, f"{name}.{suffix}.plist"), "wb") as f:
                f.write(data)
    for file_name, data in encoded_seeds():
        with open(os.path.join(out, file_name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
