# RZDevice sources and tests
