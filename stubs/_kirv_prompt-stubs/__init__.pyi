from . import clipboard as clipboard
from . import input as input

__version__: str
