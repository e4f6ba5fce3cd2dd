// The built-in private key of model files (PEM), used when neither
// QUORVANE_MODEL_KEY nor model_key.pem beside the program names one.
#pragma once

const char* builtinModelKeyPem();
