/*
 * Defines the static simulator pointer and start error that SimTest declares.
 */
#include "simfixture.h"

serialsim::SerialSim* SimTest::sim = nullptr;
std::string SimTest::startError;
