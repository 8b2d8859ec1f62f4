# Generated from the built module by `make stubs`; do not edit by hand.
"""
Python bindings for oxlet-trimvault
"""
from __future__ import annotations
import typing
class CalibrationType:
    """Kind of sensor a calibration belongs to; each has its own section of vantor.calibration.yml.

    IR_SENSOR (0) is the only named member. CalibrationType(1) reaches the camera section; any other
    value is accepted and reaches the section for unknown types.
    """
    IR_SENSOR: typing.ClassVar[CalibrationType]
    """0: the infrared line sensor."""
    __members__: typing.ClassVar[dict[str, CalibrationType]]
    """The named members, by name."""
    def __eq__(self, other: typing.Any) -> bool:
        """True for a member of CalibrationType with the same value; a member never equals a plain
        integer.
        """
    def __getstate__(self) -> int:
        """Pickling: the member's integer value."""
    def __hash__(self) -> int:
        """The member's value, so members can be dictionary keys."""
    def __index__(self) -> int:
        """The member's integer value."""
    def __init__(self, value: int) -> None:
        """The type with this value; any 32-bit integer is accepted."""
    def __int__(self) -> int:
        """The member's integer value."""
    def __ne__(self, other: typing.Any) -> bool:
        """The negation of ==."""
    def __repr__(self) -> str:
        """<CalibrationType.name: value>, as <CalibrationType.IR_SENSOR: 0>."""
    def __setstate__(self, state: int) -> None:
        """Pickling: restores the member from its integer value."""
    def __str__(self) -> str:
        """CalibrationType.name, as CalibrationType.IR_SENSOR."""
    @property
    def name(self) -> str:
        """The member's name; "???" for a value that no member has."""
    @property
    def value(self) -> int:
        """The member's integer value."""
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
"""CalibrationType.IR_SENSOR, for short."""
