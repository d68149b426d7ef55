#pragma once
// Fixture of the drone relay's unit tests: the relays' fixture, where
// board_master is the flight controller's end of the UART and the ground
// station's address is on the loopback interface.

#include "relay_fixture.h"

using DroneTest = RelayTest;
