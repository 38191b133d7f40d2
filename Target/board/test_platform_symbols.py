#!/usr/bin/env python3
"""The board image's platform-symbol check: the list's syntax, what counts as
declared in the interface headers (and as a data object or a function), and
the placeholders it writes. The link and the report on a real image run in
scripts/target-check."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "platform_symbols.py")
sys.path.insert(0, HERE)
import platform_symbols  # noqa: E402

HEADER = textwrap.dedent("""\
    /* A header in the style of Port/Inc. extern int NotReal; in a comment */
    #ifndef X_H
    #define X_H
    #define MACRO_LIKE(x) ((x) + 1)
    #ifdef __cplusplus
    extern "C" {
    #endif
    typedef struct GPIO_TypeDef GPIO_TypeDef;
    extern GPIO_TypeDef *const GPIOA;
    extern unsigned char table_of_bytes[16];
    typedef struct {
        int field;
        void (*hook)(int);
    } Handle;
    int HAL_Thing_Init(Handle *h,
                       unsigned flags);
    void HAL_Thing_Callback(Handle *h);
    void Fatal(void) __attribute__((noreturn));
    #ifdef __cplusplus
    }
    #endif
    #endif
    """)


class PlatformSymbols(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.inc = os.path.join(self.dir.name, "inc")
        os.mkdir(self.inc)
        with open(os.path.join(self.inc, "x.h"), "w") as f:
            f.write(HEADER)

    def tearDown(self):
        self.dir.cleanup()

    def write_list(self, text):
        path = os.path.join(self.dir.name, "list.txt")
        with open(path, "w") as f:
            f.write(textwrap.dedent(text))
        return path

    def run_tool(self, *args):
        return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True)

    def test_declarations_tell_objects_from_functions(self):
        d = platform_symbols.declarations(self.inc)
        cases = {
            "GPIOA": "data", "table_of_bytes": "data",
            "HAL_Thing_Init": "function", "HAL_Thing_Callback": "function", "Fatal": "function",
        }
        for name, kind in cases.items():
            self.assertIn(name, d, name)
            self.assertEqual(d[name][0], kind, name)
        # Comments, macros, types and struct members are not declarations.
        for name in ("NotReal", "MACRO_LIKE", "Handle", "hook", "field", "GPIO_TypeDef"):
            self.assertNotIn(name, d, name)

    def test_placeholders_for_declared_names_and_callbacks_kept(self):
        lst = self.write_list("""\
            # comment
            GPIOA
            HAL_Thing_Init   # trailing comment
            callback HAL_Thing_Callback
            """)
        out = os.path.join(self.dir.name, "p.S")
        r = self.run_tool("placeholders", "--list", lst, "--inc", self.inc, "--out", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out) as f:
            asm = f.read()
        self.assertIn(".type GPIOA, %object", asm)
        self.assertIn(".type HAL_Thing_Init, %function", asm)
        self.assertIn(".section .text.platform.HAL_Thing_Init", asm)
        # A callback is the firmware's: referenced, never given a placeholder.
        self.assertIn(".word HAL_Thing_Callback", asm)
        self.assertNotIn("HAL_Thing_Callback:", asm)

    def test_bad_lists_are_refused_with_the_reason(self):
        cases = [
            ("HAL_Not_Declared\n", "not declared in Port/Inc: HAL_Not_Declared"),
            ("GPIOA\nGPIOA\n", "listed twice: GPIOA"),
            ("callback HAL_Thing_Callback\nHAL_Thing_Callback\n", "listed twice"),
            ("HAL Thing\n", "is neither a symbol name"),
        ]
        out = os.path.join(self.dir.name, "p.S")
        for text, why in cases:
            r = self.run_tool("placeholders", "--list", self.write_list(text), "--inc", self.inc, "--out", out)
            self.assertNotEqual(r.returncode, 0, text)
            self.assertIn(why, r.stderr, text)


if __name__ == "__main__":
    unittest.main()
