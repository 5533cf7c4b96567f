#pragma once

// Makes the table declarations of the command families; does nothing while GValidator does not exist.
void RegisterAllDeclarations();
