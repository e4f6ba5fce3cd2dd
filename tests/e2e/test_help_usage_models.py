"""The usage lines of the algos whose fixtures take longest to make (aligned
reads, trained models) run as printed, as test_help_usage.py runs the others;
a test of its own so the two run side by side."""
import unittest

from test_help_usage import SLOW, UsageLines


class HelpUsageModels(UsageLines):
    scratch_prefix = "help_usage_models_"

    def test_every_usage_line_runs_as_printed(self):
        self.check_folders(SLOW)


if __name__ == "__main__":
    unittest.main()
