/*
 * The board image is the firmware library linked from the reset entry; it
 * needs no code of its own. This file only gives the executable a C++
 * translation unit, so the C++ runtime (operator new, the constructor
 * walk) links as the firmware's classes need it.
 */
