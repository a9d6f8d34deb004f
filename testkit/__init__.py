"""What the test suites and the tools that drive the service share: the service launcher, the fake
broker and sinks, the reply checks, process figures and the span generator.

pytest finds this package through pytest.ini's `pythonpath`; a tool run as a program puts
the checkout's top folder on its path first (the one line at the top of each tool).
"""
