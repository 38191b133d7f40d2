"""Builds the package with its message module compiled from the board's
schema (see generate_messages.py); the metadata is in pyproject.toml."""
import os
import sys

from setuptools import setup
from setuptools.command.build_py import build_py

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import generate_messages  # noqa: E402


class BuildWithMessages(build_py):
    def run(self):
        generate_messages.generate()
        super().run()


setup(cmdclass={"build_py": BuildWithMessages})
