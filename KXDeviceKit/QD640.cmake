# QD640 sources and tests
