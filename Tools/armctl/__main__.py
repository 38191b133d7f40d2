import sys

from . import ArmError  # noqa: F401  (puts the library on the path)
from quorbilant.cli import main

sys.exit(main())
