# Generated from the built module by `make stubs`; do not edit by hand.
"""
Python bindings for oxlet-trimvault
"""
from __future__ import annotations
import typing
class CalibrationType:
    """
    Members:
    
      IR_SENSOR
    """
    IR_SENSOR: typing.ClassVar[CalibrationType]
    __members__: typing.ClassVar[dict[str, CalibrationType]]
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: int) -> None:
        ...
    def __int__(self) -> int:
        ...
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: int) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
def get_readings(type: CalibrationType, set_name: str = 'default') -> list[float]:
    """
    Get the values of the last reading from the File
    """
def get_set_names(type: CalibrationType) -> list[str]:
    """
    Returns the names of all calibration sets for a type
    """
def has_readings(type: CalibrationType, set_name: str = 'default') -> bool:
    """
    Checks if values are present for that reading
    """
def store_readings(type: CalibrationType, whiteThreshold: float, blackThreshold: float, set_name: str = 'default') -> None:
    """
    Stores the readings in the File
    """
IR_SENSOR: CalibrationType
