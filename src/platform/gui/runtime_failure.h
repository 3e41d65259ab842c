#pragma once
// A run-time failure of a platform service, carrying the number and the
// description the user is shown. Stand-ins throw it where the service they
// replace would raise a run-time error; the target lookup catches it.

#include <QString>
#include <stdexcept>

namespace platform {

class RuntimeFailure : public std::runtime_error {
public:
    RuntimeFailure(int number, const QString& description)
        : std::runtime_error(description.toStdString()), number_(number), description_(description)
    {
    }
    int number() const { return number_; }
    const QString& description() const { return description_; }

private:
    int number_;
    QString description_;
};

}  // namespace platform
