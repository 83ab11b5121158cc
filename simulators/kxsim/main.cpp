// kxsim: runs a device firmware simulator on a new pseudo-terminal and prints the port's path,
// or a whole station (both simulators and a camera on a specimen) and prints how to reach it.
#include <KXSimulators/MicroscopeSimulator.h>
#include <KXSimulators/StageSimulator.h>
#include <KXSimulators/Station.h>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
	if (argc >= 2 && std::strcmp(argv[1], "microscope") == 0)
		return KXSimulators::runMicroscopeSimulatorCommandLine(argc - 1, argv + 1);
	if (argc >= 2 && std::strcmp(argv[1], "stage") == 0)
		return KXSimulators::runStageSimulatorCommandLine(argc - 1, argv + 1);
	if (argc >= 2 && std::strcmp(argv[1], "station") == 0)
		return KXSimulators::runStationCommandLine(argc - 1, argv + 1);
	std::fprintf(stderr, "usage: kxsim microscope|stage|station [options]   (kxsim <kind> --help for options)\n");
	return 2;
}
