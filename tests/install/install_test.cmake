message(STATUS pending)
